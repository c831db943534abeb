// marquo-frontend started as a program of its own, the way a demonstration
// or an end-to-end test runs it, with its lines going to a file
// (--out FILE). Implemented per platform in frontend_process_posix.cpp and
// frontend_process_win32.cpp.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/settings/settings_fixture.hpp"

namespace marquo {

// How long the program may take to start, to answer or to end: under Wine a
// first start in a session can take many seconds.
std::chrono::seconds FrontendPatience();

// A fresh temporary folder for the output files, removed at the end. On
// POSIX it is also the runtime folder (XDG_RUNTIME_DIR) of this process and
// of the programs it starts, so the control endpoint lies inside it.
class TFrontendPlace {
public:
  TFrontendPlace();
  ~TFrontendPlace();
  TFrontendPlace(const TFrontendPlace &) = delete;
  TFrontendPlace &operator=(const TFrontendPlace &) = delete;

  const std::filesystem::path &Folder() const { return FFolder.Path(); }

private:
  testing::TempFolder FFolder;
  std::optional<std::string> FFormerRuntime;
};

class TFrontendProcess {
public:
  // Starts marquo-frontend --out anOutFile.
  explicit TFrontendProcess(std::filesystem::path anOutFile);
  // Ends the program if it still runs.
  ~TFrontendProcess();
  TFrontendProcess(const TFrontendProcess &) = delete;
  TFrontendProcess &operator=(const TFrontendProcess &) = delete;

  // Asks the program to end the way a user would (POSIX SIGTERM, Windows
  // WM_CLOSE to its window) and returns its exit status, or none when it
  // did not end within FrontendPatience().
  std::optional<int> Stop();
  // The exit status once the program has ended by itself, or none when it
  // still runs after FrontendPatience().
  std::optional<int> Wait();

  // The complete lines written so far.
  std::vector<std::string> Lines() const;
  // Waits until at least aCount complete lines are there; false when they
  // have not come within FrontendPatience().
  bool WaitForLines(std::size_t aCount) const;

private:
  struct TProcess;
  std::filesystem::path FOutFile;
  std::unique_ptr<TProcess> FProcess;
};

} // namespace marquo
