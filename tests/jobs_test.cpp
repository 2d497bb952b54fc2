// jobs_test.cpp - the front door of a conversion: what it asks, in which order, what it refuses,
// what it leaves; and the registry that a signal's cleanup walks
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jobs/jobs.h"
#include "platform/platform.h"
#include "platform/temp_registry.h"
#include "tests/support.h"
#include "vorl/codec.h"

namespace vorl {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::pack_bytes;
using test::random_bytes;

// A folder of the test's own, removed afterwards.
class Scratch {
 public:
  Scratch() {
    static std::atomic<int> count{0};
    path_ = fs::temp_directory_path() / ("vorl jobs " + std::to_string(random_word() % 1000000) +
                                         "-" + std::to_string(count++));
    fs::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(path_)) {
      found.insert(entry.path().filename().string());
    }
    return found;
  }

 private:
  fs::path path_;
};

void write(const std::string& name, const Bytes& bytes) {
  std::ofstream(name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

Bytes read(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Records what the front door asked, and answers as it is told.
class Recorder final : public FrontEnd {
 public:
  explicit Recorder(std::string output, bool agree = false)
      : output_(std::move(output)), agree_(agree) {}
  std::string name_output(InputKind) override {
    asked += "name ";
    return output_;
  }
  bool may_replace(const std::string&) override {
    asked += "replace? ";
    return agree_;
  }
  Progress& progress(InputKind) override {
    asked += "progress ";
    return told_;
  }
  int finishes() const { return told_.finishes; }

  std::string asked;

 private:
  struct Told final : Progress {
    void finish() override { ++finishes; }
    int finishes = 0;
  };
  std::string output_;
  bool agree_;
  Told told_;
};

const Bytes plain = {'A', 'B', 'C', 'A', 'B', 'C', 'A', 'B', 'C', 'D'};

TEST(FrontDoor, AsksOnlyWhatTheConversionGetsTo) {
  Scratch dir;
  write(dir / "t.swp", plain);
  write(dir / "t.txt", plain);
  write(dir / "old.vrl", {'o', 'l', 'd'});
  struct Case {
    const char* input;
    std::string output;
    bool agree;
    JobResult result;
    const char* asked;
  };
  const Case cases[] = {
      {"missing.swp", dir / "m.vrl", true, JobResult::cannot_open, ""},
      {"t.txt", dir / "t.vrl", true, JobResult::unsupported, ""},
      {"t.swp", "", true, JobResult::no_output_name, "name "},
      {"t.swp", dir / "t.swp", true, JobResult::same_file, "name "},
      {"t.swp", dir / "old.vrl", false, JobResult::kept, "name replace? "},
      {"t.swp", dir / "new.vrl", false, JobResult::written, "name progress "},
      {"t.swp", dir / "old.vrl", true, JobResult::written, "name replace? progress "},
  };
  for (const Case& c : cases) {
    Recorder front(c.output, c.agree);
    EXPECT_EQ(convert_file(dir / c.input, front).result, c.result) << c.input << " " << c.output;
    EXPECT_EQ(front.asked, c.asked) << c.input << " " << c.output;
  }
  EXPECT_EQ(read(dir / "new.vrl"), pack_bytes(plain));
  EXPECT_EQ(read(dir / "old.vrl"), pack_bytes(plain));
  EXPECT_EQ(read(dir / "t.swp"), plain);
  EXPECT_EQ(dir.names(), (std::set<std::string>{"t.swp", "t.txt", "old.vrl", "new.vrl"}));
}

TEST(FrontDoor, AnOutputThatIsTheInputByAnyNameIsRefused) {
  Scratch dir;
  write(dir / "t.vrl", pack_bytes(plain));
  fs::create_hard_link(dir / "t.vrl", dir / "hard.swp");
  // A second name for the input's file, the same name spelt another way, and the input
  // reached through a link to the output (where the system lets anyone make one): each time
  // the input itself would be replaced.
  std::vector<std::pair<std::string, std::string>> cases = {
      {dir / "t.vrl", dir / "hard.swp"},
      {dir / "hard.swp", dir / "./t.vrl"},
  };
  std::error_code no_link;
  fs::create_symlink("t.vrl", fs::path(dir / "link.vrl"), no_link);
  if (!no_link) cases.emplace_back(dir / "link.vrl", dir / "hard.swp");
  for (const auto& [input, output] : cases) {
    Recorder front(output, true);
    EXPECT_EQ(convert_file(input, front).result, JobResult::same_file) << input << " " << output;
    EXPECT_EQ(front.asked, "name ");
  }
  EXPECT_EQ(read(dir / "t.vrl"), pack_bytes(plain));
}

TEST(FrontDoor, TheBarIsCompletedOnlyForAnOutputInPlace) {
  Scratch dir;
  write(dir / "t.swp", plain);
  Recorder written(dir / "t.vrl");
  EXPECT_EQ(convert_file(dir / "t.swp", written).result, JobResult::written);
  EXPECT_EQ(written.finishes(), 1);

  Recorder nowhere(dir / "no folder/t.vrl");
  const JobOutcome failed = convert_file(dir / "t.swp", nowhere);
  EXPECT_EQ(failed.result, JobResult::create_failed);
  EXPECT_NE(failed.error, 0);  // the system's reason
  EXPECT_EQ(nowhere.finishes(), 0);

  const Bytes packed = pack_bytes(plain);
  write(dir / "cut.vrl", Bytes(packed.begin(), packed.begin() + 6));
  Recorder damaged(dir / "cut.swp");
  EXPECT_EQ(convert_file(dir / "cut.vrl", damaged).result, JobResult::damaged);
  EXPECT_EQ(damaged.finishes(), 1);  // its output is in place all the same
}

TEST(FrontDoor, AHookThatStopsLeavesNothing) {
  struct Stop final : Progress {
    void on_token(std::int32_t, std::int32_t) override { throw Cancelled(); }
    void on_group(std::int32_t, std::int32_t) override { throw Cancelled(); }
  } stop;
  Scratch dir;
  write(dir / "t.swp", Bytes(100000, 7));
  write(dir / "u.vrl", pack_bytes(Bytes(100000, 7)));
  for (const bool replacing : {false, true}) {
    if (replacing) write(dir / "t.vrl", {'o', 'l', 'd'});
    FixedFrontEnd front(dir / "t.vrl", true, stop);
    EXPECT_EQ(convert_file(dir / "t.swp", front).result, JobResult::cancelled);
    FixedFrontEnd unpacking(dir / "u.swp", true, stop);
    EXPECT_EQ(convert_file(dir / "u.vrl", unpacking).result, JobResult::cancelled);
  }
  EXPECT_EQ(read(dir / "t.vrl"), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(dir.names(), (std::set<std::string>{"t.swp", "t.vrl", "u.vrl"}));
}

TEST(FrontDoor, WritersReplacingOneOutputLeaveOneWholeFileAndLoseOnlyAsTheySay) {
#ifdef VORL_SKIP_ENDING_THREADS
  GTEST_SKIP() << "threads that pack and then end fault in their end in this build's runtime";
#endif
  Scratch dir;
  const Bytes texture = random_bytes(20000, 3);
  write(dir / "a.swp", texture);
  std::atomic<int> unexpected{0};
  std::vector<std::thread> writers;
  for (int k = 0; k < 8; ++k) {
    writers.emplace_back([&] {
      for (int round = 0; round < 40; ++round) {
        FixedFrontEnd front(dir / "a.vrl", true, no_progress());
        const JobResult result = convert_file(dir / "a.swp", front).result;
        if (result != JobResult::written && result != JobResult::output_appeared) ++unexpected;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(unexpected, 0);
  EXPECT_EQ(read(dir / "a.vrl"), pack_bytes(texture));
  EXPECT_EQ(dir.names(), (std::set<std::string>{"a.swp", "a.vrl"}));
}

TEST(FrontDoor, ConversionsThatFlushTogetherEachWaitForTheDiskAndWriteTheirOwnOutput) {
#ifdef VORL_SKIP_ENDING_THREADS
  GTEST_SKIP() << "threads that pack and then end fault in their end in this build's runtime";
#endif
  // Many at once, each told when it waits for a flush shared with the others and when it goes
  // on; every output is the one a conversion alone makes.
  struct Together final : FrontEnd {
    explicit Together(std::string output) : output_(std::move(output)) {}
    std::string name_output(InputKind) override { return output_; }
    bool may_replace(const std::string&) override { return true; }
    Progress& progress(InputKind) override { return no_progress(); }
    bool flushes_with_others() const override { return true; }
    void waiting_for_disk(bool waiting) override { told += waiting ? "wait " : "on "; }
    std::string output_;
    std::string told;
  };
  Scratch dir;
  constexpr int count = 24;
  std::vector<Bytes> textures;
  for (int k = 0; k < count; ++k) {
    textures.push_back(random_bytes(3000 + static_cast<std::size_t>(k), k));
    write(dir / ("t" + std::to_string(k) + ".swp"), textures.back());
  }
  write(dir / "t0.vrl", {'o', 'l', 'd'});
  std::vector<std::string> told(count);
  std::vector<JobResult> results(count);
  std::vector<std::thread> threads;
  for (int k = 0; k < count; ++k) {
    threads.emplace_back([&, k] {
      Together front(dir / ("t" + std::to_string(k) + ".vrl"));
      results[k] = convert_file(dir / ("t" + std::to_string(k) + ".swp"), front).result;
      told[k] = front.told;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int k = 0; k < count; ++k) {
    EXPECT_EQ(results[k], JobResult::written) << k;
    EXPECT_EQ(told[k], "wait on wait on ") << k;  // the data, then the name
    EXPECT_EQ(read(dir / ("t" + std::to_string(k) + ".vrl")), pack_bytes(textures[k])) << k;
  }
  EXPECT_EQ(dir.names().size(), 2u * count);
}

TEST(FrontDoor, ConvertedNamesFollowTheToolsRule) {
  const char* const cases[][3] = {
      {"out/", "in/Wall.SWP", "out/Wall.vrl"},
      {"", "a.b.vrl", "a.b.swp"},
      {"x/", ".swp", "x/.vrl"},
      {"x/", "t.txt", ""},
      {"x/", "vrl", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(converted_name(c[0], c[1]), c[2]) << c[1];
}

struct Name {
  char text[16];
};

TEST(TempRegistry, HoldsAnyNumberAndGivesEachToTheHandlerOnce) {
  static cleanup::TempRegistry<Name> registry;  // as the platform keeps it: static
  constexpr int count = 3 * cleanup::TempRegistry<Name>::chunk_slots + 5;
  std::vector<int> slots;
  for (int k = 0; k < count; ++k) {
    slots.push_back(registry.add([k](Name& name) { std::snprintf(name.text, 16, "%d", k); }));
    ASSERT_GE(slots.back(), 0);
  }
  EXPECT_EQ(std::set<int>(slots.begin(), slots.end()).size(), slots.size());
  EXPECT_STREQ(registry.at(slots[count - 1])->text, std::to_string(count - 1).c_str());
  for (int k = 0; k < count; k += 2) registry.remove(slots[k]);  // freed, and reused
  const int again = registry.add([](Name& name) { std::snprintf(name.text, 16, "again"); });
  EXPECT_EQ(again, slots[0]);

  std::multiset<std::string> undone;
  registry.remove_all([&undone](const Name& name) { undone.insert(name.text); });
  EXPECT_EQ(undone.size(), static_cast<std::size_t>(count / 2 + 1));
  EXPECT_EQ(undone.count("again"), 1u);
  EXPECT_EQ(undone.count(std::to_string(count - 2)), 1u);
  EXPECT_EQ(undone.count("0"), 0u);
  registry.remove_all([&undone](const Name& name) { undone.insert(name.text); });
  EXPECT_EQ(undone.size(), static_cast<std::size_t>(count / 2 + 1));  // each once only
}

}  // namespace
}  // namespace vorl
