// The udev rules that concern the instrument, read as udev reads them, for `quorvin doctor`: which rule files
// count (udev runs every *.rules file of its folders in the order of their names; a file in an earlier
// folder hides one of the same name in a later folder, and a link to /dev/null disables the name), which of
// their rules match the instrument's vendor and product ids, and what access those grant (MODE, GROUP,
// OWNER, TAG+="uaccess"). Reading only, no udev library: a rule that udev would take for a match in a way
// this reader does not know (a program's result, say) is not seen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tool::udev {

// A rule file as udev takes it.
struct RuleFile {
  std::string path;
  std::string folder;
  std::string name;
  bool disabled = false;  // a link to /dev/null: the name is switched off
  std::string hides;      // a file of the same name in a later folder, which udev does not read
};

// The *.rules files of `folders` (in udev's order of precedence), sorted by name as udev runs them, each
// name once: the one udev reads, with the one it hides named.
std::vector<RuleFile> RuleFiles(const std::vector<std::string>& folders);

// One rule that matches the ids and grants access.
struct Grant {
  std::string file;
  int line = 0;
  std::optional<unsigned> mode;  // MODE="0660"
  std::string group;             // GROUP="plugdev"
  std::string owner;             // OWNER="lab"
  bool uaccess = false;          // TAG+="uaccess": the user of the local desktop seat gets an ACL
  std::string Text() const;      // "mode 0660, group plugdev, uaccess"
};

// The rules of `text` (a rule file's content) that match a USB device with these ids and grant access.
std::vector<Grant> Grants(const std::string& text, const std::string& file, uint16_t vendor,
                          uint16_t product);

// Why `text` grants nothing to these ids, for a person: "it holds no rule", "its rules name 4348:5573, not
// 4348:5537", "its rules for 4348:5537 grant no access (no MODE, GROUP or TAG+=\"uaccess\")".
std::string WhyNoGrant(const std::string& text, uint16_t vendor, uint16_t product);

// What all the matching rules together make of the node, as udev applies them in order: the last MODE,
// GROUP and OWNER win, uaccess when any rule tags it.
struct Effect {
  std::optional<unsigned> mode;
  std::string group;
  std::string owner;
  bool uaccess = false;
};
Effect Combine(const std::vector<Grant>& grants);

}  // namespace tool::udev
