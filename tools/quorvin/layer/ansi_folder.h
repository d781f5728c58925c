// The name of a folder that the library can open. ZRScreenShoot takes its file name in the system's ANSI
// code page (CreateFileA), and an account's temporary folder may have no name there (C:\Users\Иван\... under
// code page 1252). The rule, for every front end that hands the library a file name:
//   1. the folder's own name, when every character of it has a form in the ANSI code page;
//   2. else its 8.3 short name (C:\Users\____~J3S\...), when it has one that the code page can carry;
//   3. else a refusal that names the folder and the cause: never another folder, never the instrument.
// On Linux names are bytes and rule 1 always holds.
#pragma once

#include <functional>
#include <string>

namespace tool {

struct AnsiFolderName {
  std::string name;     // the folder's name in the ANSI code page; empty when refused
  std::string refusal;  // why there is none: "<folder> has no name ...", empty when there is one
};

// The rule above with the system's parts given: `to_ansi(utf8, ansi)` gives the ANSI form of a UTF-8 name,
// false when a character has none; `short_name(utf8, short_utf8)` gives a folder's 8.3 name, false when it
// has none. `code_page` names the ANSI code page in the refusal ("1252").
using ToAnsi = std::function<bool(const std::string& utf8, std::string& ansi)>;
using ShortNameOf = std::function<bool(const std::string& utf8, std::string& short_utf8)>;
AnsiFolderName ChooseAnsiFolderName(const std::string& folder, const ToAnsi& to_ansi,
                                    const ShortNameOf& short_name, const std::string& code_page);

// The rule with this system's parts (Windows: the ANSI code page, GetShortPathNameW; elsewhere the name).
AnsiFolderName AnsiFolderNameOf(const std::string& folder);

}  // namespace tool
