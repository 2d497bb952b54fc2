// temp_registry.h - the named temporary files in progress, for whatever ends the process
//
// Several conversions may run at once (the threads of a program that links the jobs), each
// with a temporary file of its own, and there is no bound on how many. Each file's record is
// kept in a slot that is claimed and freed with atomic steps, so that a handler running at any
// moment (a signal, the console's handler thread) reads only records written in full, and a
// slot that the handler took is never written again. Slots come in chunks: the first is part
// of the program, the next ones are allocated by a thread that finds every slot taken and
// linked in with one atomic store, so that a handler walking the chunks never meets one half
// made. Chunks live until the process ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>

namespace vorl::cleanup {

/// `Record` is what the handler needs of one file: constant-initializable, so that the first
/// chunk at namespace scope stays untouched until slots are used, and written by its owner
/// only between add() and remove().
template <typename Record>
class TempRegistry {
 public:
  static constexpr int chunk_slots = 32;

  /// A free slot, now holding `record` as `fill` wrote it, or -1 when memory ran out; such a
  /// file is not removed by the handler.
  template <typename Fill>
  int add(Fill fill) {
    int number = 0;
    for (Chunk* chunk = &first_; chunk != nullptr; chunk = chunk->next.load()) {
      for (Slot& slot : chunk->slots) {
        int expected = free_slot;
        if (slot.state.compare_exchange_strong(expected, writing)) {
          fill(slot.record);
          slot.state.store(ready);
          return number;
        }
        ++number;
      }
    }
    // Every slot taken: one chunk more, at the end, by one thread at a time.
    const std::lock_guard<std::mutex> lock(growing_);
    Chunk* last = &first_;
    number = 0;
    while (last->next.load() != nullptr) {
      last = last->next.load();
      number += chunk_slots;
    }
    Chunk* const more = new (std::nothrow) Chunk;
    if (more == nullptr) return -1;
    more->slots[0].state.store(writing);
    fill(more->slots[0].record);
    more->slots[0].state.store(ready);
    last->next.store(more);
    return number + chunk_slots;
  }

  /// The record of a slot that add() returned, for its owner to update; null for -1.
  Record* at(int slot) {
    Slot* found = find(slot);
    return found != nullptr ? &found->record : nullptr;
  }

  /// Frees a slot that add() returned; nothing for -1.
  void remove(int slot) {
    Slot* found = find(slot);
    if (found == nullptr) return;
    int expected = ready;
    found->state.compare_exchange_strong(expected, free_slot);
  }

  /// For the handler: gives each record registered in full to `undo`, once.
  template <typename Undo>
  void remove_all(Undo undo) {
    for (Chunk* chunk = &first_; chunk != nullptr; chunk = chunk->next.load()) {
      for (Slot& slot : chunk->slots) {
        int expected = ready;
        if (slot.state.compare_exchange_strong(expected, taken)) undo(slot.record);
      }
    }
  }

 private:
  enum : int { free_slot, writing, ready, taken };
  struct Slot {
    std::atomic<int> state{free_slot};
    Record record = {};
  };
  struct Chunk {
    Slot slots[chunk_slots];
    std::atomic<Chunk*> next{nullptr};
  };
  static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the slots");
  static_assert(std::atomic<Chunk*>::is_always_lock_free, "a signal handler walks the chunks");

  Slot* find(int slot) {
    if (slot < 0) return nullptr;
    Chunk* chunk = &first_;
    for (; slot >= chunk_slots && chunk != nullptr; slot -= chunk_slots) chunk = chunk->next.load();
    return chunk != nullptr ? &chunk->slots[slot] : nullptr;
  }

  Chunk first_;
  std::mutex growing_;
};

}  // namespace vorl::cleanup
