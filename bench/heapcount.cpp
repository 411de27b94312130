#include "heapcount.h"

#include <cerrno>
#include <cstddef>
#include <new>

// glibc's own allocator, under the names it exports for exactly this use.
extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *block, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void *block);
}

namespace {

// Constant-initialised thread-locals of the program itself need no allocation
// to reach, so the allocator may read them at any time.
thread_local bool t_counting = false;
thread_local std::int64_t t_news = 0;
thread_local std::int64_t t_blocks = 0;

inline void countBlock()
{
    if (t_counting)
        ++t_blocks;
}

} // namespace

void HeapCount::start()
{
    t_news = 0;
    t_blocks = 0;
    t_counting = true;
}

HeapCount::Counts HeapCount::stop()
{
    t_counting = false;
    return {t_news, t_blocks};
}

extern "C" {

void *malloc(std::size_t size) noexcept
{
    countBlock();
    return __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size) noexcept
{
    countBlock();
    return __libc_calloc(count, size);
}

void *realloc(void *block, std::size_t size) noexcept
{
    countBlock();
    return __libc_realloc(block, size);
}

void *memalign(std::size_t alignment, std::size_t size) noexcept
{
    countBlock();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    countBlock();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **block, std::size_t alignment, std::size_t size) noexcept
{
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    countBlock();
    void *p = __libc_memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *block = p;
    return 0;
}

void free(void *block) noexcept
{
    __libc_free(block);
}

} // extern "C"

void *operator new(std::size_t size)
{
    if (t_counting)
        ++t_news;
    if (void *p = malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void *operator new[](std::size_t size)
{
    return operator new(size);
}

void operator delete(void *block) noexcept
{
    free(block);
}

void operator delete[](void *block) noexcept
{
    free(block);
}

void operator delete(void *block, std::size_t) noexcept
{
    free(block);
}

void operator delete[](void *block, std::size_t) noexcept
{
    free(block);
}
