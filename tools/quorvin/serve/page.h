// The panel's page files (tools/quorvin/web/), embedded in the program when it is built.
#pragma once

#include <cstddef>
#include <string>

namespace tool::serve {

struct PageFile {
  const char* path;  // as requested: "/", "/panel.css", "/panel.js"
  const char* content_type;
  const unsigned char* data;
  std::size_t size;
};

// The file served at `path`, or nullptr: requests name embedded files only, never a file on disk.
const PageFile* FindPageFile(const std::string& path);

}  // namespace tool::serve
