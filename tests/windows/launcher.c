/* Starts a program the way a Windows user's console does, for the Windows tests under Wine (windows_test.py),
 * and says what became of it:
 *
 *   launcher.exe RESULT [--temp DIR] [--out FILE] [--err FILE] [--code-page N] [--event c|break]
 *                [--when-file PATH] [--when-text FILE TEXT] -- PROGRAM [ARGUMENT...]
 *
 *   --temp DIR        TMP and TEMP set to DIR for the program, as an account's environment sets them (the
 *                     Windows way: Wine takes a Unix TMP or TEMP only for the first process of a prefix)
 *   --out, --err      the program's standard output and error go to these files (UTF-8 names)
 *   --code-page N     the console's input and output code pages set to N before the program starts
 *   --event c|break   Ctrl+C (GenerateConsoleCtrlEvent to every process of the console) or Ctrl-Break (to the
 *                     program's own process group), once PATH exists or FILE holds TEXT
 *
 * RESULT gets one line: "exit=N console=0|1 output_cp=N input_cp=N event=sent|failed:REASON|none", the code
 * pages as the console has them after the program ended (a program the event could not reach is ended, with
 * exit 998). The launcher itself ignores the events it sends. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

static BOOL WINAPI Ignore(DWORD event) {
  (void)event;
  return TRUE;
}

static HANDLE OpenOutput(const wchar_t* name) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
  return CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, NULL);
}

/* Whether the file `name` holds `text` (UTF-16, converted to UTF-8 for the search). */
static int Holds(const wchar_t* name, const wchar_t* text) {
  char needle[1024];
  static char content[1 << 16];
  HANDLE file = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  DWORD got = 0;
  if (file == INVALID_HANDLE_VALUE) return 0;
  ReadFile(file, content, sizeof content - 1, &got, NULL);
  CloseHandle(file);
  content[got] = '\0';
  if (WideCharToMultiByte(CP_UTF8, 0, text, -1, needle, sizeof needle, NULL, NULL) == 0) return 0;
  return strstr(content, needle) != NULL;
}

/* The command line of `argv[first...]`, each argument quoted as CommandLineToArgvW reads it back. */
static void AppendQuoted(wchar_t* line, size_t room, const wchar_t* argument) {
  size_t at = wcslen(line);
  size_t backslashes = 0;
  if (at > 0 && at < room - 1) line[at++] = L' ';
  if (at < room - 1) line[at++] = L'"';
  for (const wchar_t* c = argument; *c != L'\0' && at < room - 4; ++c) {
    if (*c == L'\\') {
      ++backslashes;
    } else {
      if (*c == L'"')
        for (size_t i = 0; i <= backslashes; ++i) line[at++] = L'\\';
      backslashes = 0;
    }
    line[at++] = *c;
  }
  for (size_t i = 0; i < backslashes && at < room - 2; ++i) line[at++] = L'\\';
  line[at++] = L'"';
  line[at] = L'\0';
}

int main(void) {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  const wchar_t *result_file = NULL, *temp = NULL, *out = NULL, *err = NULL, *event = NULL;
  const wchar_t *when_file = NULL, *when_text_file = NULL, *when_text = NULL;
  int code_page = 0, first = 0;
  static wchar_t line[32768];
  if (argv == NULL || count < 4) {
    fprintf(stderr, "launcher.exe RESULT [options] -- PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  result_file = argv[1];
  for (int i = 2; i < count; ++i) {
    if (wcscmp(argv[i], L"--") == 0) {
      first = i + 1;
      break;
    }
    if (i + 1 >= count) return 2;
    if (wcscmp(argv[i], L"--temp") == 0)
      temp = argv[++i];
    else if (wcscmp(argv[i], L"--out") == 0)
      out = argv[++i];
    else if (wcscmp(argv[i], L"--err") == 0)
      err = argv[++i];
    else if (wcscmp(argv[i], L"--code-page") == 0)
      code_page = _wtoi(argv[++i]);
    else if (wcscmp(argv[i], L"--event") == 0)
      event = argv[++i];
    else if (wcscmp(argv[i], L"--when-file") == 0)
      when_file = argv[++i];
    else if (wcscmp(argv[i], L"--when-text") == 0 && i + 2 < count) {
      when_text_file = argv[++i];
      when_text = argv[++i];
    } else {
      fwprintf(stderr, L"launcher.exe: unknown option %ls\n", argv[i]);
      return 2;
    }
  }
  if (first == 0 || first >= count) return 2;
  for (int i = first; i < count; ++i) AppendQuoted(line, sizeof line / sizeof line[0], argv[i]);

  if (temp != NULL) {
    CreateDirectoryW(temp, NULL);
    SetEnvironmentVariableW(L"TMP", temp);
    SetEnvironmentVariableW(L"TEMP", temp);
  }
  if (code_page != 0) {
    SetConsoleOutputCP((UINT)code_page);
    SetConsoleCP((UINT)code_page);
  }
  SetConsoleCtrlHandler(Ignore, TRUE);

  STARTUPINFOW startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  HANDLE out_handle = out != NULL ? OpenOutput(out) : INVALID_HANDLE_VALUE;
  HANDLE err_handle = err != NULL ? OpenOutput(err) : INVALID_HANDLE_VALUE;
  if (out != NULL || err != NULL) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out != NULL ? out_handle : GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = err != NULL ? err_handle : GetStdHandle(STD_ERROR_HANDLE);
  }
  const int breaks = event != NULL && wcscmp(event, L"break") == 0;
  PROCESS_INFORMATION process;
  if (!CreateProcessW(NULL, line, NULL, NULL, TRUE, breaks ? CREATE_NEW_PROCESS_GROUP : 0, NULL, NULL,
                      &startup, &process)) {
    fprintf(stderr, "launcher.exe: cannot start the program: error %lu\n", GetLastError());
    return 3;
  }

  char sent[300] = "none";
  if (event != NULL) {
    /* Up to two minutes for the moment to come: a guard against a hang, not a measure. */
    for (int i = 0; i < 2400 && WaitForSingleObject(process.hProcess, 50) == WAIT_TIMEOUT; ++i) {
      if (when_file != NULL && GetFileAttributesW(when_file) != INVALID_FILE_ATTRIBUTES) break;
      if (when_text != NULL && Holds(when_text_file, when_text)) break;
    }
    if (GenerateConsoleCtrlEvent(breaks ? CTRL_BREAK_EVENT : CTRL_C_EVENT, breaks ? process.dwProcessId : 0))
      strcpy(sent, "sent");
    else {
      snprintf(sent, sizeof sent, "failed:GenerateConsoleCtrlEvent(%s)_gave_error_%lu",
               breaks ? "CTRL_BREAK_EVENT" : "CTRL_C_EVENT", GetLastError());
      TerminateProcess(process.hProcess, 998); /* the event did not go: the program is not waited for */
    }
  }
  if (WaitForSingleObject(process.hProcess, 120000) == WAIT_TIMEOUT) {
    TerminateProcess(process.hProcess, 999);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  if (out_handle != INVALID_HANDLE_VALUE) CloseHandle(out_handle);
  if (err_handle != INVALID_HANDLE_VALUE) CloseHandle(err_handle);

  FILE* result = _wfopen(result_file, L"w");
  if (result == NULL) return 4;
  const UINT output_cp = GetConsoleOutputCP();
  fprintf(result, "exit=%lu console=%d output_cp=%u input_cp=%u event=%s\n", code, output_cp != 0 ? 1 : 0,
          output_cp, GetConsoleCP(), sent);
  fclose(result);
  return 0;
}
