# Writes a text file into a C++ source as a constant, run at build time:
#   cmake -DINPUT=file.json -DOUTPUT=file.cpp -DNAMESPACE=tool::serve -DNAME=kText -P EmbedText.cmake
# The constant is `extern const char* const NAME`, the file's bytes and a terminating 0; the output is rewritten
# only when it changes.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n    " bytes "${bytes}")
get_filename_component(name ${INPUT} NAME)
file(WRITE ${OUTPUT}.new "// Generated from ${name} by cmake/EmbedText.cmake: do not edit.
namespace ${NAMESPACE} {
namespace {
const unsigned char kBytes[] = {
    ${bytes}0x00};
}  // namespace
extern const char* const ${NAME};
const char* const ${NAME} = reinterpret_cast<const char*>(kBytes);
}  // namespace ${NAMESPACE}
")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
