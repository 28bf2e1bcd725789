// The real program, started as a child process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "tqv-app-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs program with HOME set to home and no display; stdout and stderr go to
// files. Returns the exit status (-signal for a signal).
int run(const fs::path& program, const fs::path& home, const fs::path& out, const fs::path& err) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("HOME=", 0) == 0 || entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0)
      continue;
    env.push_back(entry);
  }
  env.push_back("HOME=" + home.string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = program.string();
  char* argv[] = {arg0.data(), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, arg0.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + arg0);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Program, WithoutALoadableSoapySDRWritesACrashReportAndFails) {
  // A copy of the program with no resources/ beside it: SoapySDR cannot be
  // loaded, before any window could exist (there is no display either).
  TempFolder folder;
  fs::create_directories(folder.path() / "bin");
  fs::create_directories(folder.path() / "home");
  const fs::path program = folder.path() / "bin" / "tqv650recorder";
  fs::copy_file(TQV_PROGRAM, program);

  const int status = run(program, folder.path() / "home", folder.path() / "out", folder.path() / "err");
  const std::string out = read_file(folder.path() / "out");

  EXPECT_NE(status, 0);
  ASSERT_EQ(out.rfind("Crash in process\n", 0), 0u) << out;
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out.substr(out.size() - 2), "\n\n") << out;
  EXPECT_NE(out.find("libSoapySDR"), std::string::npos) << out;
  // Exactly one empty line, at the end.
  EXPECT_EQ(out.find("\n\n"), out.size() - 2) << out;
}

TEST(Program, WithoutADisplayEndsWithAMessageAndFails) {
  TempFolder folder;
  fs::create_directories(folder.path() / "home");
  const int status = run(TQV_PROGRAM, folder.path() / "home", folder.path() / "out", folder.path() / "err");
  EXPECT_NE(status, 0);
  EXPECT_EQ(read_file(folder.path() / "out").find("Crash in process"), std::string::npos);
  EXPECT_NE(read_file(folder.path() / "err").find("cannot open a display"), std::string::npos)
      << read_file(folder.path() / "err");
}

}  // namespace
