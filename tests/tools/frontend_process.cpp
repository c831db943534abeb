/*
 * Reads the frontend's output file as complete lines and polls it until enough lines have arrived.
 * The POSIX and Windows builds both use these two methods, while each platform file starts, stops
 * and reaps the program in its own way.
 */
#include "tests/tools/frontend_process.hpp"

#include <fstream>
#include <iterator>
#include <thread>

namespace marquo {

std::vector<std::string> TFrontendProcess::Lines() const {
  std::ifstream file(FOutFile, std::ios::binary);
  // A missing or unreadable file reads as empty text, so it yields no lines instead of failing.
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::vector<std::string> lines;
  // A line still being written has no line feed yet and is left for later.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

bool TFrontendProcess::WaitForLines(std::size_t aCount) const {
  const auto deadline = std::chrono::steady_clock::now() + FrontendPatience();
  // Each pass rereads the whole file, every 20 ms, until enough lines have come or the deadline
  // has passed.
  while (Lines().size() < aCount) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

} // namespace marquo
