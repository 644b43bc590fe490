/*
 * A growable byte buffer on anonymous mappings. reserve at least doubles the capacity, rounds it
 * to 2 MiB huge pages, maps one spare huge page so the start can be aligned, copies the held bytes
 * over and then drops the old mapping. populated maps exactly the asked capacity with its pages
 * touched up front, unaligned and unadvised. append grows through reserve before copying.
 */
#include "big_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace dera::bench {

namespace {

constexpr size_t kHugePage = 2u << 20;

size_t round_up(size_t n, size_t to) {
    return (n + to - 1) / to * to;
}

}  // namespace

BigBuffer::~BigBuffer() {
    if (mapping_ != nullptr) ::munmap(mapping_, mapping_len_);
}

void BigBuffer::reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    // E.g. 640 KiB held and 700 KiB asked: max gives 1280 KiB, rounded to 2 MiB, so len is 4 MiB.
    const size_t want = round_up(std::max(capacity, capacity_ * 2), kHugePage);
    // One huge page more than needed, so that an aligned start lies inside.
    const size_t len = want + kHugePage;
    void* mapping =
        ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    auto* aligned =
        reinterpret_cast<uint8_t*>(round_up(reinterpret_cast<uintptr_t>(mapping), kHugePage));
    // Advice only: without huge pages the buffer still works, page by page.
    ::madvise(aligned, want, MADV_HUGEPAGE);
    // Copy before unmapping, since data_ still points into the old mapping.
    if (size_ > 0) std::memcpy(aligned, data_, size_);
    if (mapping_ != nullptr) ::munmap(mapping_, mapping_len_);
    mapping_ = mapping;
    mapping_len_ = len;
    data_ = aligned;
    capacity_ = want;
}

BigBuffer BigBuffer::populated(size_t capacity) {
    BigBuffer buffer;
    void* mapping = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    buffer.mapping_ = mapping;
    buffer.mapping_len_ = capacity;
    buffer.data_ = static_cast<uint8_t*>(mapping);
    buffer.capacity_ = capacity;
    return buffer;
}

void BigBuffer::append(std::span<const uint8_t> bytes) {
    // Empty input maps nothing, even with no buffer yet.
    if (bytes.empty()) return;
    reserve(size_ + bytes.size());
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
}

}  // namespace dera::bench
