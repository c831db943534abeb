// One running copy per program folder. Two copies started from the same
// folder would both subscribe to the topic, and every command would be
// carried out twice (a game launched twice, two volume changes), so the
// second start tells the running copy and ends.
//
// Windows: a named mutex whose name is made from the program folder, and a
// small named mapping beside it that holds the running copy's main window,
// which a second start restores and brings to the front. POSIX: an exclusive
// flock() on the program folder itself, released by the system however the
// process ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace marquo {

class TInstanceClaim {
public:
  virtual ~TInstanceClaim() = default;
  // Makes aWindow the window a second start brings to the front (Windows;
  // POSIX has no window and ignores it).
  virtual void SetMainWindow(std::uintptr_t aWindow) = 0;
};

// Claims aProgramFolder for this process for as long as the result lives.
// Empty when a copy started from the same folder holds it; that copy has
// then been told (Windows: its window is shown and brought to the front).
// When the platform cannot tell (the folder cannot be opened), the claim is
// granted, so that a program that can run is never kept from running.
std::unique_ptr<TInstanceClaim> ClaimProgramFolder(const std::u16string &aProgramFolder);

} // namespace marquo
