#include "platform/sql/sql_ast.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace velkoro::platform::sql {

namespace {
// Blocks start small (most texts are one short statement) and double up to a ceiling.
constexpr std::size_t kFirstBlockBytes = 4096;
constexpr std::size_t kMaxBlockBytes = 256 * 1024;
}  // namespace

SqlArena::~SqlArena() {
  Block* block = head_;
  while (block != nullptr) {
    Block* next = block->next;
    std::free(block);
    block = next;
  }
}

void* SqlArena::allocate_slow(std::size_t bytes, std::size_t align) {
  std::size_t want = capacity_ == 0 ? kFirstBlockBytes : capacity_ * 2;
  if (want > kMaxBlockBytes) want = kMaxBlockBytes;
  if (want < bytes + align) want = bytes + align;
  void* memory = std::malloc(sizeof(Block) + want);
  if (memory == nullptr) throw std::bad_alloc();
  Block* block = static_cast<Block*>(memory);
  block->next = head_;
  block->capacity = want;
  head_ = block;
  capacity_ = want;
  used_ = 0;
  reserved_ += sizeof(Block) + want;
  // The block header is max_align_t-sized at most, so aligning within the block is enough.
  std::size_t pos = (reinterpret_cast<std::uintptr_t>(head_data()) + align - 1) & ~(align - 1);
  pos -= reinterpret_cast<std::uintptr_t>(head_data());
  used_ = pos + bytes;
  return head_data() + pos;
}

std::string_view SqlArena::copy(std::string_view text) {
  if (text.empty()) return {};
  char* out = static_cast<char*>(allocate(text.size(), 1));
  std::memcpy(out, text.data(), text.size());
  return {out, text.size()};
}

}  // namespace velkoro::platform::sql
