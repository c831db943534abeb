// The POSIX frontend channel and local actions against the real system: a
// datagram socket standing in for the frontend, shell scripts in a temporary
// program folder, and a private PulseAudio server with a null sink.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "bridge/bridge_platform.hpp"
#include "bridge/command_handler.hpp"
#include "bridge/frontend_port.hpp"
#include "bridge/local_system.hpp"
#include "bridge/recording_platform.hpp"
#include "bridge/sound_server_posix.hpp"
#include "common/utf.hpp"

extern char **environ;

namespace marquo {
namespace {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it at the end of the test.
class TTempFolder {
public:
  TTempFolder() {
    std::string pattern = (fs::temp_directory_path() / "marquo-test-XXXXXX").string();
    FPath = mkdtemp(pattern.data());
  }
  ~TTempFolder() {
    std::error_code ignored;
    fs::remove_all(FPath, ignored);
  }
  const fs::path &path() const { return FPath; }
  // The folder as the bridge writes program folders: with a final separator.
  std::u16string ProgramFolder() const { return Utf8ToUtf16(FPath.string() + "/"); }

private:
  fs::path FPath;
};

// Sets an environment variable for the test's duration.
class TScopedEnv {
public:
  TScopedEnv(const char *aName, const std::string &aValue) : FName(aName) {
    if (const char *old = std::getenv(aName))
      FOld = old;
    setenv(aName, aValue.c_str(), 1);
  }
  ~TScopedEnv() {
    if (FOld)
      setenv(FName, FOld->c_str(), 1);
    else
      unsetenv(FName);
  }

private:
  const char *FName;
  std::optional<std::string> FOld;
};

bool WaitFor(const std::function<bool()> &aCondition, std::chrono::seconds aLimit) {
  const auto deadline = std::chrono::steady_clock::now() + aLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (aCondition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return aCondition();
}

// The frontend's end of the channel: a datagram socket at the endpoint path.
class TFrontendEndpoint {
public:
  explicit TFrontendEndpoint(const fs::path &aPath) {
    FSocket = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", aPath.c_str());
    bound = bind(FSocket, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    timeval timeout{5, 0};
    setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~TFrontendEndpoint() { close(FSocket); }

  // The next datagram, waiting up to five seconds for one; with
  // MSG_DONTWAIT only what is queued now.
  std::string Receive(int aFlags = 0) {
    char buffer[4096];
    const ssize_t length = recv(FSocket, buffer, sizeof buffer, aFlags);
    return length < 0 ? std::string("<nothing>")
                      : std::string(buffer, static_cast<std::size_t>(length));
  }

  bool bound = false;

private:
  int FSocket = -1;
};

TEST(PosixFrontendPort, DatagramsCarryTheRequestTextAndTheFunctionCode) {
  TTempFolder runtime;
  TScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  const std::unique_ptr<TFrontendPort> port = CreateFrontendPort();
  EXPECT_EQ(port->FindControlWindow(), kNoControlWindow) << "no socket yet";

  TFrontendEndpoint frontend(runtime.path() / "FMQControlForm");
  ASSERT_TRUE(frontend.bound);
  const TControlWindow window = port->FindControlWindow();
  ASSERT_NE(window, kNoControlWindow);

  // Through the real handler, so the whole path from payload to datagram is
  // the one the bridge takes.
  TRecordingLog log;
  TDefaultPhraseLists lists;
  const std::unique_ptr<TLocalSystem> system = CreateLocalSystem();
  TCommandHandler handler(log, lists, *port, *system, runtime.ProgramFolder());
  handler.MQTTMsg("t",
                  R"({"data":["{\"action\":\"process\",\"what\":\"Find Game Castle Quest\"}"]})", 0,
                  false);
  EXPECT_EQ(frontend.Receive(), "1034 10 { \"FN\":1, \"SS\":\"game castle quest\" }");
  handler.MQTTMsg("t", R"({"data":["{\"action\":\"do\",\"what\":\"shutdown\"}"]})", 0, false);
  EXPECT_EQ(frontend.Receive(), "1034 8 58");
  // Non-ASCII subjects travel as UTF-8.
  port->PostSearchText(window, 2, u"caf\u00e9");
  EXPECT_EQ(frontend.Receive(), "1034 10 caf\xC3\xA9");
}

TEST(PosixFrontendPort, AFileThatIsNoSocketIsNoFrontend) {
  TTempFolder runtime;
  TScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  std::ofstream(runtime.path() / "FMQControlForm") << "not a socket";
  EXPECT_EQ(CreateFrontendPort()->FindControlWindow(), kNoControlWindow);
}

TEST(PosixFrontendPort, PostingToAGoneFrontendDoesNotBlockAndSaysTheTextWasNotSent) {
  TTempFolder runtime;
  TScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  const std::unique_ptr<TFrontendPort> port = CreateFrontendPort();
  TControlWindow window;
  {
    TFrontendEndpoint frontend(runtime.path() / "FMQControlForm");
    window = port->FindControlWindow();
    ASSERT_NE(window, kNoControlWindow);
  }
  // The socket file stays behind, but nobody reads at it any more.
  EXPECT_FALSE(port->PostSearchText(window, 1, u"x"));
  port->PostFunctionCode(window, 7);
}

TEST(PosixFrontendPort, ATextTooLongForADatagramIsNotSent) {
  TTempFolder runtime;
  TScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  TFrontendEndpoint frontend(runtime.path() / "FMQControlForm");
  ASSERT_TRUE(frontend.bound);
  const std::unique_ptr<TFrontendPort> port = CreateFrontendPort();
  const TControlWindow window = port->FindControlWindow();
  ASSERT_NE(window, kNoControlWindow);
  // 300 KB is more than a datagram socket's send buffer can ever hold.
  EXPECT_FALSE(port->PostSearchText(window, 1, std::u16string(300 * 1024, u'x')));
  EXPECT_TRUE(port->PostSearchText(window, 1, u"after"));
  // The long text left nothing behind: the next datagram is the short one.
  EXPECT_EQ(frontend.Receive(), "1034 10 after");
}

TEST(PosixFrontendPort, ASearchAFrontendThatIsNotReadingCannotTakeIsLoggedAsNotSent) {
  TTempFolder runtime;
  TScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  TFrontendEndpoint frontend(runtime.path() / "FMQControlForm");
  ASSERT_TRUE(frontend.bound);
  const std::unique_ptr<TFrontendPort> port = CreateFrontendPort();
  TRecordingLog log;
  TDefaultPhraseLists lists;
  TRecordingPlatform local;
  TCommandHandler handler(log, lists, *port, local, runtime.ProgramFolder());
  const auto request = [](int aNumber) {
    return "{ \"FN\":1, \"SS\":\"n" + std::to_string(aNumber) + "\" }";
  };

  // Searches go out until the frontend's receive queue is full; the one that
  // finds it full is lost, and the log says so.
  int sent = 0;
  for (; sent < 100000; ++sent) {
    handler.MQTTMsg(
        "t", R"({"data":[{"action":"find","what":"n)" + std::to_string(sent) + R"("}]})", 0, false);
    if (Utf16ToUtf8(log.lines.back()).starts_with("not sent"))
      break;
  }
  ASSERT_LT(sent, 100000) << "the receive queue never filled";
  EXPECT_EQ(Utf16ToUtf8(log.lines.back()), "not sent to the frontend: " + request(sent));

  // What the queue holds is exactly the searches that were reported sent.
  for (int i = 0; i < sent; ++i)
    EXPECT_EQ(frontend.Receive(MSG_DONTWAIT), "1034 10 " + request(i));
  EXPECT_EQ(frontend.Receive(MSG_DONTWAIT), "<nothing>");
  // With room again, the next search goes out.
  const TControlWindow window = port->FindControlWindow();
  EXPECT_TRUE(port->PostSearchText(window, 1, u"again"));
  EXPECT_EQ(frontend.Receive(), "1034 10 again");
}

class PosixLaunchBatch : public testing::Test {
protected:
  TTempFolder folder;
  TRecordingLog log;
  TDefaultPhraseLists lists;
  TRecordingPlatform frontend;
  std::unique_ptr<TLocalSystem> system = CreateLocalSystem();
  TCommandHandler handler{log, lists, frontend, *system, folder.ProgramFolder()};

  void WriteScript(const fs::path &aPath, const std::string &aBody) {
    fs::create_directories(aPath.parent_path());
    std::ofstream(aPath) << aBody;
  }
};

TEST_F(PosixLaunchBatch, RunsInTheProgramFolderDetachedAndLeavesNoZombie) {
  // The script records its working folder, whether its standard input is
  // empty (/dev/null), where its standard output goes, and its session: the
  // leader of a new session has the session's id as its own.
  WriteScript(folder.path() / "launch" / "mark.sh",
              "pwd > where.tmp\n"
              "if [ -t 0 ] || ! read -r line; then echo empty; fi > stdin.tmp\n"
              "cut -d' ' -f6 /proc/$$/stat > sid.tmp\n"
              "out=$(readlink /proc/$$/fd/1); echo \"$out\" > stdout.tmp\n"
              "echo $$ > pid.tmp\n"
              "mv where.tmp where\n");
  handler.MQTTMsg("t", R"({"data":["{\"action\":\"process\",\"what\":\"Run Mark\"}"]})", 0, false);
  EXPECT_EQ(Utf16ToUtf8(log.lines.back()),
            "running: " + (folder.path() / "launch" / "mark.sh").string());
  ASSERT_TRUE(
      WaitFor([&] { return fs::exists(folder.path() / "where"); }, std::chrono::seconds(20)));

  std::string where, sid, pid, input;
  std::ifstream(folder.path() / "where") >> where;
  std::ifstream(folder.path() / "stdin.tmp") >> input;
  EXPECT_EQ(input, "empty") << "standard input is /dev/null";
  std::string output;
  std::ifstream(folder.path() / "stdout.tmp") >> output;
  EXPECT_EQ(output, "/dev/null") << "standard output is /dev/null";
  std::ifstream(folder.path() / "sid.tmp") >> sid;
  std::ifstream(folder.path() / "pid.tmp") >> pid;
  EXPECT_EQ(fs::canonical(where), fs::canonical(folder.path()));
  EXPECT_EQ(sid, pid) << "the script leads a session of its own";
  // Nothing is left for this process to reap: the script was never its child.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The bridge ignores SIGPIPE and may have signals blocked when it starts a
// batch; the batch must still start as a shell would start it. This test
// process stands in for the bridge with SIGPIPE ignored and SIGTERM and
// SIGUSR1 blocked.
TEST_F(PosixLaunchBatch, StartsWithDefaultSignalsAndItsErrorsOnDevNull) {
  struct sigaction ignore {
  }, savedPipe{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &savedPipe);
  sigset_t blocked, savedMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGUSR1);
  sigprocmask(SIG_BLOCK, &blocked, &savedMask);

  // A writer that only SIGPIPE ends: with SIGPIPE ignored, its "echo" fails
  // and the loop goes on after "head" has gone. timeout bounds it, and its
  // status says how the loop ended: 141 by SIGPIPE, 124 at the time limit.
  // The ignored and blocked signals are read from a command of the script;
  // dash clears its own mask at start, so the ignored ones are what show
  // the fault.
  WriteScript(folder.path() / "launch" / "pipes.sh",
              "echo 'an error of the batch' >&2\n"
              "err=$(readlink /proc/$$/fd/2); echo \"$err\" > stderr.tmp\n"
              "grep -E '^Sig(Blk|Ign):' /proc/self/status > signals.tmp\n"
              "{ timeout 10 sh -c 'while :; do echo y; done'; echo $? > loop.tmp; } |"
              " head -1 > /dev/null\n"
              "mv loop.tmp loop\n");
  handler.RunLaunchBatch(u"pipes");
  sigprocmask(SIG_SETMASK, &savedMask, nullptr);
  sigaction(SIGPIPE, &savedPipe, nullptr);
  ASSERT_TRUE(
      WaitFor([&] { return fs::exists(folder.path() / "loop"); }, std::chrono::seconds(20)));
  std::string loop;
  std::ifstream(folder.path() / "loop") >> loop;
  EXPECT_EQ(loop, "141") << "the writer was not ended by SIGPIPE";

  std::string errors;
  std::ifstream(folder.path() / "stderr.tmp") >> errors;
  EXPECT_EQ(errors, "/dev/null") << "standard error is /dev/null";
  std::ifstream signals(folder.path() / "signals.tmp");
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(signals, line))
    lines.push_back(line);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"}));
}

TEST_F(PosixLaunchBatch, RefusedAndMissingNamesRunNothing) {
  // A script right beside the launch folder that a crafted name would reach.
  WriteScript(folder.path() / "evil.sh", "touch ran\n");
  WriteScript(folder.path() / "launch" / "placeholder.sh", "touch ran\n");
  handler.RunLaunchBatch(u"../evil");
  handler.RunLaunchBatch(u"missing");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(folder.path() / "ran"));
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(Utf16ToUtf8(log.lines[0]), "refused launch name: ../evil");
  EXPECT_EQ(Utf16ToUtf8(log.lines[1]),
            "running: " + (folder.path() / "launch" / "missing.sh").string());
  EXPECT_EQ(Utf16ToUtf8(log.lines[2]), "not run: the file does not exist");
}

TEST_F(PosixLaunchBatch, ABatchThatCannotStartIsLoggedWithTheSystemsReason) {
  // A custom batch that is not there: no existence test comes first, so the
  // system's reason is the one given.
  handler.RunCustomBatch();
  EXPECT_EQ(log.lines, std::vector<std::u16string>{u"not run: " + handler.CustomBatchPath() +
                                                   u": No such file or directory"});

  // A working folder that has gone.
  WriteScript(folder.path() / "launch" / "gone.sh", "touch ran\n");
  const std::u16string gone = Utf8ToUtf16((folder.path() / "gone").string());
  EXPECT_EQ(Utf16ToUtf8(system->StartHidden(
                Utf8ToUtf16((folder.path() / "launch" / "gone.sh").string()), gone)),
            "the folder " + Utf16ToUtf8(gone) + " cannot be entered: No such file or directory");

  // A batch file the shell could not read; root reads any file, so the case
  // only holds for an ordinary user.
  if (geteuid() != 0) {
    log.lines.clear();
    WriteScript(folder.path() / "launch" / "locked.sh", "touch ran\n");
    fs::permissions(folder.path() / "launch" / "locked.sh", fs::perms::none);
    handler.RunLaunchBatch(u"locked");
    EXPECT_EQ(log.lines,
              (std::vector<std::u16string>{
                  u"running: " + Utf8ToUtf16((folder.path() / "launch" / "locked.sh").string()),
                  u"not run: Permission denied"}));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(folder.path() / "ran"));
  EXPECT_FALSE(fs::exists(folder.path() / "launch" / "ran"));
}

TEST_F(PosixLaunchBatch, CustomBatchRunsFromTheProgramFolder) {
  WriteScript(folder.path() / "customvoice.sh", "touch custom-ran\n");
  frontend.frontendRunning = true;
  handler.MQTTMsg("t", R"({"data":["{\"action\":\"do\",\"what\":\"custom\"}"]})", 0, false);
  EXPECT_TRUE(
      WaitFor([&] { return fs::exists(folder.path() / "custom-ran"); }, std::chrono::seconds(20)));
}

// A private sound server with one null sink, as the default sink, or with
// no sink at all.
class TPulseServer {
public:
  explicit TPulseServer(bool aWithSink = true) {
    socketPath = (FFolder.path() / "native").string();
    const std::string home = "HOME=" + FFolder.path().string();
    const std::string runtime = "XDG_RUNTIME_DIR=" + FFolder.path().string();
    const std::string protocol =
        "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socketPath;
    const char *argv[] = {"pulseaudio",
                          "-n",
                          "--daemonize=no",
                          "--exit-idle-time=-1",
                          "--use-pid-file=no",
                          "--log-target=stderr",
                          "--log-level=error",
                          protocol.c_str(),
                          aWithSink ? "--load=module-null-sink sink_name=marquo_test" : nullptr,
                          nullptr};
    const char *envp[] = {home.c_str(), runtime.c_str(), "PATH=/usr/bin:/bin", nullptr};
    started = posix_spawnp(&FPid, "pulseaudio", nullptr, nullptr, const_cast<char **>(argv),
                           const_cast<char **>(envp)) == 0;
    started = started && WaitFor([&] { return !Pactl("info").empty(); }, std::chrono::seconds(15));
  }
  ~TPulseServer() {
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      waitpid(FPid, nullptr, 0);
    }
  }

  // Runs pactl against this server and returns what it printed.
  std::string Pactl(const std::string &anArgs) const {
    const std::string command = "pactl --server=unix:" + socketPath + " " + anArgs + " 2>/dev/null";
    std::string output;
    if (FILE *pipe = popen(command.c_str(), "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
      pclose(pipe);
    }
    return output;
  }

  // The default sink's volume of its first channel, in raw units.
  long Volume() const {
    const std::string text = Pactl("get-sink-volume @DEFAULT_SINK@");
    const std::size_t colon = text.find(':', text.find("front-left"));
    return colon == std::string::npos ? -1 : std::strtol(text.c_str() + colon + 1, nullptr, 10);
  }

  bool started = false;
  std::string socketPath;

private:
  TTempFolder FFolder;
  pid_t FPid = -1;
};

TEST(PosixMasterVolume, SetsTheDefaultSinkToAPercentOfNormal) {
  TPulseServer server;
  ASSERT_TRUE(server.started)
      << "pulseaudio (Debian packages pulseaudio, pulseaudio-utils) did not start";
  TScopedEnv env("PULSE_SERVER", "unix:" + server.socketPath);

  struct Row {
    int percent;
    long expected; // raw units: 65536 is the normal level
    std::string why = {};
  };
  const Row rows[] = {{40, 26214},
                      {100, 65536},
                      {0, 0},
                      {33, 21626},
                      // Outside 0..100 nothing changes: the level stays at 33 %.
                      {150, 21626, "the level 150 is outside 0 to 100"},
                      {-1, 21626, "the level -1 is outside 0 to 100"}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.percent);
    EXPECT_EQ(Utf16ToUtf8(SetMasterVolume(row.percent)), row.why);
    EXPECT_EQ(server.Volume(), row.expected);
  }
}

TEST(PosixMasterVolume, ASoundServerWithoutASinkHasNoPlaybackDevice) {
  TPulseServer server(false);
  ASSERT_TRUE(server.started);
  TScopedEnv env("PULSE_SERVER", "unix:" + server.socketPath);
  EXPECT_EQ(Utf16ToUtf8(SetMasterVolume(50)), "no playback device");
}

TEST(PosixMasterVolume, NoSoundServerChangesNothingReturnsAndSaysWhy) {
  TTempFolder nowhere;
  TScopedEnv env("PULSE_SERVER", "unix:" + (nowhere.path() / "none").string());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Utf16ToUtf8(SetMasterVolume(50)), "no sound server: Connection refused");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(PosixMasterVolume, AClientLibraryThatCannotBeLoadedIsTheVolumesFailure) {
  struct Row {
    const char *library;
    std::string why; // how the reason in brackets starts
  };
  const Row rows[] = {
      {"libmarquo-no-such-library.so.0", "libmarquo-no-such-library.so.0: cannot open"},
      // A library that loads but is not the sound server's.
      {"libc.so.6", "it has no function pa_"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.library);
    const std::string why = Utf16ToUtf8(SetMasterVolumeFrom(row.library, 50));
    const std::string lead =
        std::string("no sound server: the sound library ") + row.library + " cannot be loaded (";
    EXPECT_EQ(why.substr(0, lead.size() + row.why.size()), lead + row.why);
    EXPECT_EQ(why.back(), ')');
  }
  // A level that is never set loads nothing.
  EXPECT_EQ(Utf16ToUtf8(SetMasterVolumeFrom("libmarquo-no-such-library.so.0", 150)),
            "the level 150 is outside 0 to 100");
}

TEST(PosixMasterVolume, ASoundServerThatNeverAnswersIsGivenUpAfterTwoSeconds) {
  // A socket that takes connections into its backlog and never reads them.
  TTempFolder folder;
  const std::string path = (folder.path() / "silent").string();
  const int silent = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(listen(silent, 4), 0);
  TScopedEnv env("PULSE_SERVER", "unix:" + path);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Utf16ToUtf8(SetMasterVolume(50)), "the sound server did not answer within 2 seconds");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  close(silent);
}

} // namespace
} // namespace marquo
