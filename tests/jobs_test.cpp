// jobs_test.cpp - the front door of a conversion: what it asks, in which order, what it refuses,
// what it leaves; and the registry that a signal's cleanup walks
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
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
  // The random number keeps apart test programs that run at once, and the count keeps apart
  // folders of one process. The space in the name puts one into every path the tests use.
  Scratch() {
    static std::atomic<int> count{0};
    path_ = fs::temp_directory_path() / ("vorl jobs " + std::to_string(random_word() % 1000000) +
                                         "-" + std::to_string(count++));
    fs::create_directories(path_);
  }
  ~Scratch() {
    // The overload with an error code does not throw for a file that cannot be removed, as a
    // destructor must not.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Joins without normalising, so "./t.vrl" stays spelt that way, which the same-file test needs.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  // Bare names of everything directly in the folder. Tests compare the whole set, so a temporary
  // file left behind fails them as surely as a missing output.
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

// Replaces what the file held. The stream is a temporary, closed at the end of the statement, so
// the bytes can be read back at once.
void write(const std::string& name, const Bytes& bytes) {
  std::ofstream(name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// A file that is not there reads as empty, so comparing it with non-empty bytes fails without a
// check of its own.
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
    // Each question adds a word and a space, so one string comparison checks both which questions
    // came and their order.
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
  // Counts completions alone; the hooks for steps keep what Progress gives them.
  struct Told final : Progress {
    void finish() override { ++finishes; }
    int finishes = 0;
  };
  std::string output_;
  bool agree_;
  Told told_;
};

const Bytes plain = {'A', 'B', 'C', 'A', 'B', 'C', 'A', 'B', 'C', 'D'};

// Each row stops the conversion one stage further on, and the words recorded show how far it got.
// A missing or unsupported input is refused before a name is asked for, and progress is asked for
// last, once nothing stands in the way.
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
  // The same-file row agrees to replacing, yet "replace? " is not recorded: the identity of the
  // files is settled before the question. A new output skips the question too, so new.vrl is
  // written although its row would say no.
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
  // Neither m.vrl nor t.vrl is here: a refused conversion creates nothing under the name it was
  // given.
  EXPECT_EQ(dir.names(), (std::set<std::string>{"t.swp", "t.txt", "old.vrl", "new.vrl"}));
}

TEST(FrontDoor, AnOutputThatIsTheInputByAnyNameIsRefused) {
  Scratch dir;
  write(dir / "t.vrl", pack_bytes(plain));
  // Two names of equal standing for one file: comparing paths cannot tell that they are the same,
  // so the refusal has to come from the file itself.
  fs::create_hard_link(dir / "t.vrl", dir / "hard.swp");
  // A second name for the input's file, the same name spelt another way, and the input
  // reached through a link to the output (where the system lets anyone make one): each time
  // the input itself would be replaced.
  std::vector<std::pair<std::string, std::string>> cases = {
      {dir / "t.vrl", dir / "hard.swp"},
      {dir / "hard.swp", dir / "./t.vrl"},
  };
  std::error_code no_link;
  // The target is relative, so it resolves in the link's own folder. Where links are not permitted
  // the error code is set and the case is left out.
  fs::create_symlink("t.vrl", fs::path(dir / "link.vrl"), no_link);
  if (!no_link) cases.emplace_back(dir / "link.vrl", dir / "hard.swp");
  for (const auto& [input, output] : cases) {
    // Agrees to replacing, so the refusal cannot come from the front end's answer.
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

  // The folder is missing, so the output cannot be created. The front end has already been asked
  // by then, but its bar must stay incomplete.
  Recorder nowhere(dir / "no folder/t.vrl");
  const JobOutcome failed = convert_file(dir / "t.swp", nowhere);
  EXPECT_EQ(failed.result, JobResult::create_failed);
  EXPECT_NE(failed.error, 0);  // the system's reason
  EXPECT_EQ(nowhere.finishes(), 0);

  const Bytes packed = pack_bytes(plain);
  // Six bytes are the four-byte header and two more, so the stream ends long before the length
  // that the header states.
  write(dir / "cut.vrl", Bytes(packed.begin(), packed.begin() + 6));
  Recorder damaged(dir / "cut.swp");
  EXPECT_EQ(convert_file(dir / "cut.vrl", damaged).result, JobResult::damaged);
  EXPECT_EQ(damaged.finishes(), 1);  // its output is in place all the same
}

TEST(FrontDoor, AHookThatStopsLeavesNothing) {
  // Packing reports through on_token and unpacking through on_group, so both throw and one object
  // stops either direction.
  struct Stop final : Progress {
    void on_token(std::int32_t, std::int32_t) override { throw Cancelled(); }
    void on_group(std::int32_t, std::int32_t) override { throw Cancelled(); }
  } stop;
  Scratch dir;
  write(dir / "t.swp", Bytes(100000, 7));
  write(dir / "u.vrl", pack_bytes(Bytes(100000, 7)));
  // The first pass has no t.vrl and must not leave one; the second has an old one, which must
  // survive although replacing it was agreed to.
  for (const bool replacing : {false, true}) {
    if (replacing) write(dir / "t.vrl", {'o', 'l', 'd'});
    FixedFrontEnd front(dir / "t.vrl", true, stop);
    EXPECT_EQ(convert_file(dir / "t.swp", front).result, JobResult::cancelled);
    FixedFrontEnd unpacking(dir / "u.swp", true, stop);
    EXPECT_EQ(convert_file(dir / "u.vrl", unpacking).result, JobResult::cancelled);
  }
  EXPECT_EQ(read(dir / "t.vrl"), (Bytes{'o', 'l', 'd'}));
  // No u.swp and no temporary name: what was written before the exception is gone.
  EXPECT_EQ(dir.names(), (std::set<std::string>{"t.swp", "t.vrl", "u.vrl"}));
}

TEST(FrontDoor, WritersReplacingOneOutputLeaveOneWholeFileAndLoseOnlyAsTheySay) {
#ifdef VORL_SKIP_ENDING_THREADS
  GTEST_SKIP() << "threads that pack and then end fault in their end in this build's runtime";
#endif
  Scratch dir;
  const Bytes texture = random_bytes(20000, 3);
  write(dir / "a.swp", texture);
  // The threads just count surprises; the test's own thread checks the total once they have ended.
  std::atomic<int> unexpected{0};
  std::vector<std::thread> writers;
  // 8 writers of 40 rounds make 320 conversions to one name. All pack the same input, so whoever
  // comes last, the file must equal one whole packing; a mixed or cut one would differ.
  for (int k = 0; k < 8; ++k) {
    writers.emplace_back([&] {
      for (int round = 0; round < 40; ++round) {
        FixedFrontEnd front(dir / "a.vrl", true, no_progress());
        const JobResult result = convert_file(dir / "a.swp", front).result;
        // Losing to another writer may be reported as output_appeared; any other failure counts as
        // unexpected.
        if (result != JobResult::written && result != JobResult::output_appeared) ++unexpected;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(unexpected, 0);
  EXPECT_EQ(read(dir / "a.vrl"), pack_bytes(texture));
  EXPECT_EQ(dir.names(), (std::set<std::string>{"a.swp", "a.vrl"}));
}

// A batch's front end for one conversion, answering as the test's recorder for it does.
class Forward final : public FrontEnd {
 public:
  // The batch owns and may destroy the front ends it is given, while the test reads its recorders
  // afterwards. So the batch gets this thin object, and the recorder must outlive it.
  explicit Forward(Recorder& to) : to_(to) {}
  std::string name_output(InputKind kind) override { return to_.name_output(kind); }
  bool may_replace(const std::string& name) override { return to_.may_replace(name); }
  Progress& progress(InputKind kind) override { return to_.progress(kind); }

 private:
  Recorder& to_;
};

// What a batch told of its ends, by input.
struct Ends {
  // Sized in advance, so the hook assigns by index and never grows a vector. A count for each
  // input, not a flag, shows an end told twice.
  explicit Ends(std::size_t count) : told(count), outcomes(count), outputs(count) {}
  Batch::Ended hook() {
    // Holds a pointer to this object, so Ends must be declared before the batch and outlive it.
    // The lock allows calls from several threads; tests read the results without it, after the
    // batch has ended.
    return [this](std::size_t index, const JobOutcome& outcome, const std::string& output) {
      const std::lock_guard<std::mutex> lock(mutex);
      ++told[index];
      outcomes[index] = outcome;
      outputs[index] = output;
    };
  }
  std::mutex mutex;
  std::vector<int> told;
  std::vector<JobOutcome> outcomes;
  std::vector<std::string> outputs;
};

TEST(Batch, ConvertsEachAsConvertFileDoesAndTellsEachEndOnceItIsPlaced) {
#ifdef VORL_SKIP_ENDING_THREADS
  GTEST_SKIP() << "threads that pack and then end fault in their end in this build's runtime";
#endif
  // Packing and unpacking, among them an output that is kept, one that is replaced, an input
  // that is not there and one whose front end stops it before it starts.
  Scratch dir;
  constexpr std::size_t count = 40;
  std::vector<std::string> inputs, outputs;
  std::vector<Bytes> expected;
  for (std::size_t k = 0; k < count; ++k) {
    const std::string base = dir / ("t" + std::to_string(k));
    // Size and seed differ for each input, so results that landed under the wrong index would
    // show.
    const Bytes texture = random_bytes(3000 + k, static_cast<int>(k));
    const bool packed = k % 4 == 0;
    inputs.push_back(base + (packed ? ".vrl" : ".swp"));
    outputs.push_back(base + (packed ? ".swp" : ".vrl"));
    if (k != 3) write(inputs.back(), packed ? pack_bytes(texture) : texture);
    // Unpacking may give a few bytes more than were packed, so the expected bytes come from a
    // round trip and not from the texture itself.
    expected.push_back(packed ? test::unpack_bytes(pack_bytes(texture)) : pack_bytes(texture));
  }
  write(outputs[1], {'o', 'l', 'd'});
  write(outputs[2], {'o', 'l', 'd'});
  std::vector<std::unique_ptr<Recorder>> recorders;
  // Outputs 1 and 2 both exist already; only recorder 2 agrees to replacing, so 1 is kept and 2 is
  // written.
  for (std::size_t k = 0; k < count; ++k) recorders.emplace_back(new Recorder(outputs[k], k == 2));
  Ends ends(count);
  Batch batch(
      inputs, 3,
      [&](std::size_t index) -> std::unique_ptr<FrontEnd> {
        if (index == 4) return nullptr;
        return std::unique_ptr<FrontEnd>(new Forward(*recorders[index]));
      },
      ends.hook());
  batch.wait();
  for (std::size_t k = 0; k < count; ++k) {
    EXPECT_EQ(ends.told[k], 1) << k;
    const JobResult result = ends.outcomes[k].result;
    const JobResult wanted = k == 1   ? JobResult::kept
                             : k == 3 ? JobResult::cannot_open
                             : k == 4 ? JobResult::cancelled
                                      : JobResult::written;
    EXPECT_EQ(result, wanted) << k;
    EXPECT_EQ(recorders[k]->finishes(), result == JobResult::written ? 1 : 0) << k;
    if (result == JobResult::written) {
      EXPECT_EQ(ends.outputs[k], outputs[k]);
      EXPECT_EQ(read(outputs[k]), expected[k]) << k;
    }
  }
  EXPECT_EQ(read(outputs[1]), (Bytes{'o', 'l', 'd'}));
  // 39 inputs and 38 outputs make 77, which is 2 * 40 - 3; output 1 counts because its old file
  // remains. A leftover temporary file would make it more.
  EXPECT_EQ(dir.names().size(), 2 * count - 3);  // no output for 3 and 4, no input for 3
}

TEST(Batch, DroppedAtOnceEndsEveryConversionWholeOrNotThereAndTellsEachEnd) {
#ifdef VORL_SKIP_ENDING_THREADS
  GTEST_SKIP() << "threads that pack and then end fault in their end in this build's runtime";
#endif
  Scratch dir;
  constexpr std::size_t count = 300;
  std::vector<std::string> inputs;
  const Bytes texture = random_bytes(20000, 7);
  for (std::size_t k = 0; k < count; ++k) {
    inputs.push_back(dir / ("t" + std::to_string(k) + ".swp"));
    write(inputs.back(), texture);
  }
  Ends ends(count);
  {
    const Batch batch(
        inputs, 2,
        [&](std::size_t index) -> std::unique_ptr<FrontEnd> {
          return std::unique_ptr<FrontEnd>(new FixedFrontEnd(
              dir / ("t" + std::to_string(index) + ".vrl"), false, no_progress()));
        },
        ends.hook());
  }
  std::size_t written = 0;
  for (std::size_t k = 0; k < count; ++k) {
    EXPECT_EQ(ends.told[k], 1) << k;
    const std::string output = dir / ("t" + std::to_string(k) + ".vrl");
    if (ends.outcomes[k].result == JobResult::written) {
      ++written;
      EXPECT_EQ(read(output), pack_bytes(texture)) << k;
    } else {
      EXPECT_EQ(ends.outcomes[k].result, JobResult::cancelled) << k;
    }
  }
  // Relies on 300 conversions taking longer than the batch lives.
  EXPECT_LT(written, count);  // the batch did not run to its end
  // All inputs plus the outputs reported as written: a cancelled conversion may leave neither an
  // output nor a temporary file.
  EXPECT_EQ(dir.names().size(), count + written);
}

// The first argument is put in front as it stands, so it carries its own separator. The input's
// folder is dropped, its extension is swapped, and a name of neither kind gives an empty string.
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
  // More than three chunks hold, so add has to go beyond its first ones.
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
  // The first slot freed is the next one given out.
  EXPECT_EQ(again, slots[0]);

  std::multiset<std::string> undone;
  registry.remove_all([&undone](const Name& name) { undone.insert(name.text); });
  // Removing the even indices leaves count / 2 names, rounded down, and "again" adds one. With 11
  // names, 0, 2, 4, 6, 8 and 10 go, 5 stay, and 6 are undone.
  EXPECT_EQ(undone.size(), static_cast<std::size_t>(count / 2 + 1));
  EXPECT_EQ(undone.count("again"), 1u);
  // Index count - 2 must be odd to have survived, which holds as long as chunk_slots is even.
  EXPECT_EQ(undone.count(std::to_string(count - 2)), 1u);
  EXPECT_EQ(undone.count("0"), 0u);
  registry.remove_all([&undone](const Name& name) { undone.insert(name.text); });
  EXPECT_EQ(undone.size(), static_cast<std::size_t>(count / 2 + 1));  // each once only
}

}  // namespace
}  // namespace vorl
