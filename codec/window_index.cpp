// window_index.cpp - ordered key map with lazy ageing, and the neighbour walk
#include "codec/window_index.h"

#include <iterator>

#include "codec/format.h"

namespace vorl {
namespace {

std::int32_t common_prefix(const MatchKey& a, const MatchKey& b) {
  std::int32_t count = 0;
  while (count < longest_match && a[count] == b[count]) ++count;
  return count;
}

}  // namespace

void WindowIndex::add_position(const MatchKey& key, std::int32_t position) {
  keys_.insert_or_assign(key, position);
  ages_.push_back(key);
  // The queue starts with the 18 positions below 0 and first gives one up at 4097, so ageing
  // runs 19 positions behind the window; longest_match recognises the stragglers itself.
  if (position > window_size) {
    const auto oldest = keys_.find(ages_.front());
    if (oldest != keys_.end() && oldest->second < position - window_size) keys_.erase(oldest);
    ages_.pop_front();
  }
}

Match WindowIndex::longest_match(const MatchKey& lookahead, std::int32_t position) {
  Match best;
  auto cursor = keys_.upper_bound(lookahead);
  for (;;) {
    if (cursor == keys_.end()) {
      if (keys_.empty()) break;
      cursor = std::prev(keys_.end());
    }
    if (cursor->second < position - window_size) {
      cursor = keys_.erase(cursor);
      continue;
    }
    const std::int32_t count = common_prefix(cursor->first, lookahead);
    if (count > best.length) best = {count, cursor->second};
    if (cursor->first < lookahead || cursor == keys_.begin()) break;
    --cursor;
  }
  return best;
}

}  // namespace vorl
