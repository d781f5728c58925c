# Writes the panel's page files into one C++ source, run at build time:
#   cmake -DOUTPUT=page_files.cpp -DFOLDER=tools/quorvin/web -P embed_page.cmake
# Each file becomes an array of its bytes; FindPageFile looks them up by the path they are served at.
# path served at | file | media type (all UTF-8 text)
set(files "/|index.html|text/html" "/panel.css|panel.css|text/css" "/panel.js|panel.js|text/javascript")
set(arrays "")
set(table "")
set(n 0)
foreach(entry IN LISTS files)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 path)
  list(GET parts 1 name)
  list(GET parts 2 type)
  file(READ ${FOLDER}/${name} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "const unsigned char kFile${n}[] = {\n    ${bytes}0x00};  // the 0 is not served\n")
  string(APPEND table "    {\"${path}\", \"${type}; charset=utf-8\", kFile${n}, ${size}},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE ${OUTPUT}.new "// Generated from tools/quorvin/web/ by embed_page.cmake: do not edit.
#include \"tools/quorvin/serve/page.h\"

namespace tool::serve {
namespace {

${arrays}
const PageFile kPageFiles[] = {
${table}};

}  // namespace

const PageFile* FindPageFile(const std::string& path) {
  for (const PageFile& file : kPageFiles)
    if (path == file.path) return &file;
  return nullptr;
}

}  // namespace tool::serve
")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
