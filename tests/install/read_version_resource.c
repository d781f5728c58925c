/* Prints the version block of each file named on the command line, as Windows reads it back
 * (GetFileVersionInfo, VerQueryValue), for tests/install/windows_zip.cmake:
 *   file NAME
 *   file_version A.B.C.D
 *   product_version A.B.C.D
 *   file_type app|dll|other
 *   KEY: VALUE          for each string of the block's first translation
 * Exits 1 when a file has no version block. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

/* Every string of a version block but PrivateBuild and SpecialBuild, which only a private or special build
 * has. */
static const char* const keys[] = {"CompanyName",    "FileDescription", "FileVersion",      "InternalName",
                                   "LegalCopyright", "LegalTrademarks", "OriginalFilename", "ProductName",
                                   "ProductVersion", "Comments"};

static int print_block(const char* file) {
  const DWORD size = GetFileVersionInfoSizeA(file, NULL);
  if (size == 0) {
    fprintf(stderr, "read_version_resource: %s has no version block\n", file);
    return 1;
  }
  char* block = malloc(size);
  if (block == NULL || !GetFileVersionInfoA(file, 0, size, block)) {
    fprintf(stderr, "read_version_resource: cannot read the version block of %s\n", file);
    free(block);
    return 1;
  }
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT length = 0;
  struct {
    WORD language, code_page;
  }* translation = NULL;
  if (!VerQueryValueA(block, "\\", (void**)&fixed, &length) ||
      !VerQueryValueA(block, "\\VarFileInfo\\Translation", (void**)&translation, &length)) {
    fprintf(stderr, "read_version_resource: %s: incomplete version block\n", file);
    free(block);
    return 1;
  }
  printf("file %s\n", file);
  printf("file_version %lu.%lu.%lu.%lu\n", fixed->dwFileVersionMS >> 16, fixed->dwFileVersionMS & 0xFFFF,
         fixed->dwFileVersionLS >> 16, fixed->dwFileVersionLS & 0xFFFF);
  printf("product_version %lu.%lu.%lu.%lu\n", fixed->dwProductVersionMS >> 16,
         fixed->dwProductVersionMS & 0xFFFF, fixed->dwProductVersionLS >> 16,
         fixed->dwProductVersionLS & 0xFFFF);
  printf("file_type %s\n", fixed->dwFileType == VFT_APP   ? "app"
                           : fixed->dwFileType == VFT_DLL ? "dll"
                                                          : "other");
  for (size_t i = 0; i < sizeof keys / sizeof keys[0]; ++i) {
    char path[128];
    char* value = NULL;
    snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\%s", translation->language,
             translation->code_page, keys[i]);
    if (VerQueryValueA(block, path, (void**)&value, &length) && value != NULL) {
      printf("%s: %s\n", keys[i], value);
    }
  }
  free(block);
  return 0;
}

int main(int argc, char** argv) {
  int result = 0;
  for (int i = 1; i < argc; ++i) {
    result |= print_block(argv[i]);
  }
  return result;
}
