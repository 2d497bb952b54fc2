// temp_registry.h - the named temporary files in progress, for whatever ends the process
//
// Several conversions may run at once (the threads of a program that links the jobs), each
// with a temporary file of its own. Each file's name is kept in a slot that is claimed and
// freed with atomic steps, so that a handler running at any moment (a signal, the console's
// handler thread) removes only names written in full, and a slot that the handler took is
// never written again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>

namespace vorl::cleanup {

template <typename Char, std::size_t length>
class TempRegistry {
 public:
  static constexpr int slot_count = 256;

  /// The slot that now holds `name` (`size` characters), or -1 when the name is too long or
  /// every slot is taken; such a file is not removed by the handler.
  int add(const Char* name, std::size_t size) {
    if (size >= length) return -1;
    for (int k = 0; k < slot_count; ++k) {
      int expected = free_slot;
      if (!slots_[k].state.compare_exchange_strong(expected, writing)) continue;
      std::memcpy(slots_[k].name, name, size * sizeof(Char));
      slots_[k].name[size] = 0;
      slots_[k].state.store(ready);
      return k;
    }
    return -1;
  }

  /// Frees a slot that add() returned; nothing for -1.
  void remove(int slot) {
    if (slot < 0 || slot >= slot_count) return;
    int expected = ready;
    slots_[slot].state.compare_exchange_strong(expected, free_slot);
  }

  /// For the handler: gives each name registered in full to `remove_file`, once.
  template <typename Remove>
  void remove_all(Remove remove_file) {
    for (Slot& slot : slots_) {
      int expected = ready;
      if (slot.state.compare_exchange_strong(expected, taken)) remove_file(slot.name);
    }
  }

 private:
  enum : int { free_slot, writing, ready, taken };
  // Every member has an initializer, so that a registry at namespace scope is constant-
  // initialized: its pages (a megabyte) stay untouched until slots are used.
  struct Slot {
    std::atomic<int> state{free_slot};
    Char name[length] = {};
  };
  static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the slots");

  Slot slots_[slot_count];
};

}  // namespace vorl::cleanup
