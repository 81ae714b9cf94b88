// Running a program and collecting what it prints, on Windows: CreateProcessA with a pipe for
// its standard output. There is no systemctl; the service manager is reached through its own
// interface (service_control.cpp), so RealSystemctl answers that it could not run.
#include "platform/systemctl.h"

#include <windows.h>

#include <algorithm>
#include <thread>

#include "command_line_text.h"

namespace zorvi::platform {

CommandResult RunCommand(const std::string& program, const std::vector<std::string>& arguments,
                         int timeout_ms) {
  CommandResult result;
  std::string line = CommandLineText(program, arguments);

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return result;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                  OPEN_EXISTING, 0, nullptr);

  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_input;
  startup.hStdOutput = write_end;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  CloseHandle(write_end);
  if (null_input != INVALID_HANDLE_VALUE) CloseHandle(null_input);
  if (!started) {
    CloseHandle(read_end);
    return result;
  }
  result.ran = true;

  // The output is read on its own thread, so that a child that fills the pipe is not stalled
  // while this one waits for it to end.
  std::string output;
  std::thread reader([&output, read_end] {
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(read_end, buffer, sizeof(buffer), &n, nullptr) && n > 0) {
      const size_t room = kMaxCommandOutput - std::min(kMaxCommandOutput, output.size());
      output.append(buffer, std::min<size_t>(n, room));
    }
  });
  const DWORD waited =
      WaitForSingleObject(process.hProcess, timeout_ms < 0 ? INFINITE : DWORD(timeout_ms));
  DWORD code = 0;
  if (waited != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
  } else if (GetExitCodeProcess(process.hProcess, &code)) {
    result.exit_code = static_cast<int>(code);
  }
  reader.join();
  CloseHandle(read_end);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  result.output = std::move(output);
  return result;
}

SystemctlRunner RealSystemctl(bool /*user_scope*/) {
  return [](const std::vector<std::string>& /*arguments*/) { return CommandResult{}; };
}

}  // namespace zorvi::platform
