// streams.h - where the codec cores read and write: files or memory
#pragma once

#include <cstddef>
#include <cstdio>
#include <vector>

#include "vorl/codec.h"

namespace vorl {

class Source {
 public:
  virtual ~Source() = default;
  /// Reads up to `count` bytes; fewer only at the end of the data or on a failure.
  virtual std::size_t read(unsigned char* to, std::size_t count) = 0;
  /// True once a read failed for another reason than the end of the data.
  virtual bool failed() const = 0;
  /// The rest of the data, when it already lies in memory, and its size; null otherwise. A
  /// reader that takes it reads nothing more from the source.
  virtual const unsigned char* in_memory(std::size_t& size) const {
    size = 0;
    return nullptr;
  }
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool write(const unsigned char* bytes, std::size_t count) = 0;
  /// Overwrites the first `count` bytes written.
  virtual bool rewrite_start(const unsigned char* bytes, std::size_t count) = 0;
  /// Memory for up to `wanted` of the next bytes, right after those written before, to be
  /// written in place; `given` is set to its size. Null where the sink has none. Until keep() is
  /// called nothing else is written.
  virtual unsigned char* room(std::size_t wanted, std::size_t& given) {
    static_cast<void>(wanted);
    given = 0;
    return nullptr;
  }
  /// Takes the first `count` bytes of the room as written; the rest of it is no part of the
  /// output.
  virtual void keep(std::size_t count) { static_cast<void>(count); }
};

class FileSource final : public Source {
 public:
  explicit FileSource(std::FILE* stream) : stream_(stream) {}
  std::size_t read(unsigned char* to, std::size_t count) override {
    return std::fread(to, 1, count, stream_);
  }
  bool failed() const override { return std::ferror(stream_) != 0; }

 private:
  std::FILE* stream_;
};

class FileSink final : public Sink {
 public:
  explicit FileSink(std::FILE* stream) : stream_(stream) {}
  bool write(const unsigned char* bytes, std::size_t count) override {
    return std::fwrite(bytes, 1, count, stream_) == count;
  }
  bool rewrite_start(const unsigned char* bytes, std::size_t count) override {
    return std::fseek(stream_, 0, SEEK_SET) == 0 && write(bytes, count);
  }

 private:
  std::FILE* stream_;
};

/// True when [a, a + a_size) and [b, b + b_size) share a byte: memory read while it is written.
bool overlap(const void* a, std::size_t a_size, const void* b, std::size_t b_size);

/// The progress that reports nothing; a conversion given it skips the calls altogether.
Progress& no_progress();

class MemorySource final : public Source {
 public:
  MemorySource(const unsigned char* bytes, std::size_t size) : bytes_(bytes), left_(size) {}
  std::size_t read(unsigned char* to, std::size_t count) override;
  bool failed() const override { return false; }
  const unsigned char* in_memory(std::size_t& size) const override {
    size = left_;
    return bytes_;
  }

 private:
  const unsigned char* bytes_;
  std::size_t left_;
};

/// Writes into a buffer of fixed capacity; a write that does not fit writes what fits and fails.
class FixedSink final : public Sink {
 public:
  FixedSink(unsigned char* bytes, std::size_t capacity) : bytes_(bytes), capacity_(capacity) {}
  bool write(const unsigned char* bytes, std::size_t count) override;
  bool rewrite_start(const unsigned char* bytes, std::size_t count) override;
  unsigned char* room(std::size_t wanted, std::size_t& given) override;
  void keep(std::size_t count) override { size_ += count; }
  std::size_t size() const { return size_; }

 private:
  unsigned char* bytes_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

/// Writes into a vector from its start, over what it held, so that a vector used again is not
/// cleared first; once the sink is gone, the vector holds what was written and no more.
class MemorySink final : public Sink {
 public:
  explicit MemorySink(std::vector<unsigned char>& bytes) : bytes_(bytes) {}
  ~MemorySink() override { bytes_.resize(size_); }
  MemorySink(const MemorySink&) = delete;
  MemorySink& operator=(const MemorySink&) = delete;
  bool write(const unsigned char* bytes, std::size_t count) override;
  bool rewrite_start(const unsigned char* bytes, std::size_t count) override;
  unsigned char* room(std::size_t wanted, std::size_t& given) override;
  void keep(std::size_t count) override { size_ += count; }

 private:
  std::vector<unsigned char>& bytes_;
  std::size_t size_ = 0;  // the bytes written; the vector holds at least as many
};

}  // namespace vorl
