// The DLL's version block says 1, 0, 0, 2 in its fixed numbers and in its strings.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>

#include <string>
#include <vector>

#include "support/loaded_library.h"

namespace {

// Reads the version block out of the DLL file and checks its fixed numbers and its strings. The
// strings sit under a language and code page, so the block's first translation is looked up to
// build their path: 0x0409 and 0x04b0 give \StringFileInfo\040904b0\FileVersion. A failed lookup
// gives an empty string, which fails the comparison.
std::string VersionString(const std::vector<char>& block, const char* name) {
  struct Translation {
    WORD language, code_page;
  }* translation = nullptr;
  UINT size = 0;
  if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                      &size))
    return "";
  char path[128];
  wsprintfA(path, "\\StringFileInfo\\%04x%04x\\%s", translation->language, translation->code_page, name);
  char* value = nullptr;
  if (!VerQueryValueA(block.data(), path, reinterpret_cast<void**>(&value), &size)) return "";
  return value;
}

TEST(VersionResource, FileAndProductVersionAre1002) {
  LoadedLibrary library;  // the file read below is the one the tests load
  const std::string file = LibraryFile();
  const DWORD size = GetFileVersionInfoSizeA(file.c_str(), nullptr);
  ASSERT_GT(size, 0u);
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoA(file.c_str(), 0, size, block.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_size = 0;
  ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &fixed_size));
  // Each DWORD packs two parts, the high word first: 0x00010000 is 1, 0 and 0x00000002 is 0, 2.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00000002u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x00000002u);
  EXPECT_EQ(VersionString(block, "FileVersion"), "1, 0, 0, 2");
  EXPECT_EQ(VersionString(block, "ProductVersion"), "1, 0, 0, 2");
}

}  // namespace
#endif
