// cleanup_test.cpp - what a signal that ends the process undoes: only files this process made,
// only while their names stand for them, however many there are
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codec/streams.h"
#include "jobs/jobs.h"
#include "platform/cleanup_posix.h"
#include "platform/temp_registry.h"

namespace vorl {
namespace {

namespace fs = std::filesystem;

cleanup::Identity identity_of(const std::string& name) {
  struct stat status;
  if (lstat(name.c_str(), &status) != 0) return {};
  return {static_cast<unsigned long long>(status.st_dev),
          static_cast<unsigned long long>(status.st_ino)};
}

void make(const std::string& name, const std::string& text) { std::ofstream(name) << text; }

std::string text_of(const std::string& name) {
  std::ifstream in(name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs `body` in a child process, which then ends by SIGTERM; true when it did.
template <typename Body>
bool ends_by_sigterm(Body body) {
  const pid_t child = fork();
  if (child == 0) {
    body();
    raise(SIGTERM);
    _exit(0);  // not reached when the handler is in place
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
}

class Cleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorl cleanup " + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(Cleanup, RemovesEveryRegisteredFileButNoneWhoseNameWasTaken) {
  // More files than one chunk of the registry holds; one of them replaced by another
  // program's file under the same name before the signal.
  std::vector<std::string> names;
  for (int k = 0; k < 300; ++k) {
    names.push_back(path(".vorl-" + std::to_string(k)));
    make(names.back(), "part of a conversion");
  }
  EXPECT_TRUE(ends_by_sigterm([&] {
    for (const std::string& name : names) {
      ASSERT_GE(cleanup::remove_temp_file_on_signals(name, path("t.vrl"), identity_of(name)), 0);
    }
    make(path("other"), "another program's");
    fs::rename(path("other"), names[7]);
  }));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{".vorl-7"});
  EXPECT_EQ(text_of(names[7]), "another program's");
}

TEST_F(Cleanup, AForkedChildLeavesItsParentsFilesAlone) {
  const std::string temp = path(".vorl-parent");
  make(temp, "the parent's");
  EXPECT_TRUE(ends_by_sigterm([&] {
    cleanup::remove_temp_file_on_signals(temp, path("t.vrl"), identity_of(temp));
    // The child of this process, the registering one, ends by a signal first.
    EXPECT_TRUE(ends_by_sigterm([] {}));
    if (!fs::exists(temp)) _exit(1);
  }));
  EXPECT_FALSE(fs::exists(temp));  // and then the process that registered it
}

TEST_F(Cleanup, AClaimIsRemovedWhileItStandsUnderTheFinalName) {
  const std::string temp = path(".vorl-t"), final = path("t.vrl");
  for (const bool taken : {false, true}) {
    make(temp, "the conversion");
    EXPECT_TRUE(ends_by_sigterm([&] {
      const int registration = cleanup::remove_temp_file_on_signals(temp, final, identity_of(temp));
      make(final, "");
      cleanup::temp_file_claimed(registration, identity_of(final));
      if (taken) {  // another program's file took the name: it stays
        make(path("other"), "another program's");
        fs::rename(path("other"), final);
      }
    }));
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(fs::exists(final), taken);
    if (taken) {
      EXPECT_EQ(text_of(final), "another program's");
    }
    fs::remove(final);
  }
}

// Every conversion gives its slot back once it ends: after more replacing
// conversions in one process than a chunk of the registry holds, the next file registered takes
// a slot of the first chunk, and a signal still removes it.
TEST_F(Cleanup, ConversionsBeyondTheFirstChunkGiveTheirSlotsBack) {
  constexpr int chunk_slots = cleanup::TempRegistry<int>::chunk_slots;
  const std::string input = path("t.swp"), output = path("t.vrl"), held = path(".vorl-held");
  make(input, std::string(5000, 'x') + "a texture");
  make(held, "part of a conversion");
  EXPECT_TRUE(ends_by_sigterm([&] {
    for (int k = 0; k < 2 * chunk_slots + 1; ++k) {
      make(output, "the old output");  // replacing: the temporary file gets a name
      FixedFrontEnd front(output, true, no_progress());
      if (convert_file(input, front).result != JobResult::written) _exit(2);
    }
    const int slot = cleanup::remove_temp_file_on_signals(held, output, identity_of(held));
    if (slot < 0 || slot >= chunk_slots) _exit(4);
  }));
  EXPECT_FALSE(fs::exists(held));
  EXPECT_NE(text_of(output), "the old output");
}

#ifdef RENAME_EXCHANGE
TEST_F(Cleanup, AnExchangeIsTradedBackBeforeOursIsRemoved) {
  const std::string temp = path(".vorl-t"), final = path("t.vrl");
  make(temp, "the conversion");
  make(final, "another program's");
  EXPECT_TRUE(ends_by_sigterm([&] {
    const int registration = cleanup::remove_temp_file_on_signals(temp, final, identity_of(temp));
    cleanup::temp_file_exchanging(registration, true);
    renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, final.c_str(), RENAME_EXCHANGE);
  }));
  EXPECT_EQ(text_of(final), "another program's");
  EXPECT_FALSE(fs::exists(temp));
}
#endif

}  // namespace
}  // namespace vorl
