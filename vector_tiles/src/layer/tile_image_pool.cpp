// The tile image pool: pixel buffers kept on a shelf under a lock, handed out inside images whose
// cleanup puts the buffer back, and made ahead by background threads that write each new buffer
// once so that all of its pages are in place before the pump draws into it.

#include "layer/tile_image_pool.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace vt {

namespace {

using PixelBuffer = std::unique_ptr<uchar[]>;

std::size_t tileImageBytes(int size) { return std::size_t(size) * std::size_t(size) * 4; }

PixelBuffer newPixelBuffer(int size) { return PixelBuffer(new (std::nothrow) uchar[tileImageBytes(size)]); }

}  // namespace

struct TileImagePool::Shelf {
    Shelf(std::int64_t spareBytes, int maxSpares, int madeAhead, int maxExpected)
        : spareBytes(spareBytes), maxSpares(maxSpares), madeAhead(madeAhead), maxExpected(maxExpected) {}

    const std::int64_t spareBytes;
    const int maxSpares;
    const int madeAhead;
    const int maxExpected;

    mutable std::mutex mutex;
    std::condition_variable wake;
    // Buffers of `size`, the most recently returned last.
    std::deque<PixelBuffer> spares;
    int size = 0;
    int expected = 0;
    // Buffers being made now.
    int making = 0;
    bool stopping = false;

    // The rest under the lock.
    int spareLimit() const {
        if (size <= 0) return 0;
        const auto bytes = std::int64_t(tileImageBytes(size));
        return int(std::clamp<std::int64_t>(spareBytes / bytes, 1, std::max(maxSpares, 1)));
    }
    int readyTarget() const {
        if (madeAhead <= 0) return 0;
        return std::max(std::min(madeAhead, spareLimit()), std::min(expected, maxExpected));
    }
    int keptLimit() const { return std::max(spareLimit(), readyTarget()); }
    bool wantsMore() const { return int(spares.size()) + making < readyTarget(); }
    void setSize(int next, std::deque<PixelBuffer>& dropped) {
        if (next == size) return;
        dropped.swap(spares);
        size = next;
    }

    // A buffer back from an image (up to the kept limit) or new from the background (up to the ready
    // target); false when it is not wanted (the caller frees it). A made buffer counts against the
    // ready target when it arrives, not when its making began: an image returned meanwhile may have
    // filled the place it was made for, and then the made one goes. So made-ahead spares never
    // take the shelf beyond its ready target, and no spare takes it beyond the kept limit, in any
    // order of returns and makers.
    bool keep(PixelBuffer& buffer, int bufferSize, bool made = false) {
        const int limit = made ? readyTarget() : keptLimit();
        if (bufferSize != size || int(spares.size()) >= limit) return false;
        spares.push_back(std::move(buffer));
        return true;
    }

    void makeAhead() {
#if defined(__linux__)
        pthread_setname_np(pthread_self(), "vt-tile-images");
#endif
        std::unique_lock lock(mutex);
        while (!stopping) {
            if (size <= 0 || !wantsMore()) {
                wake.wait(lock);
                continue;
            }
            const int bufferSize = size;
            ++making;
            lock.unlock();
            PixelBuffer buffer = newPixelBuffer(bufferSize);
            // Writing every byte brings every page in, here rather than in the pump.
            if (buffer) std::memset(buffer.get(), 0, tileImageBytes(bufferSize));
            lock.lock();
            --making;
            if (!buffer) {
                // Out of memory: make no more until asked again.
                wake.wait(lock);
                continue;
            }
            if (!keep(buffer, bufferSize, true)) {
                lock.unlock();
                buffer.reset();
                lock.lock();
            }
        }
    }
};

namespace {

// What the cleanup of a handed-out image needs: where the buffer goes back to.
struct PixelLease {
    std::weak_ptr<TileImagePool::Shelf> shelf;
    uchar* pixels;
    int size;
};

}  // namespace

// Runs when the last copy of a handed-out image goes.
static void returnTileImageBuffer(void* info) {
    std::unique_ptr<PixelLease> lease(static_cast<PixelLease*>(info));
    PixelBuffer buffer(lease->pixels);
    if (const auto shelf = lease->shelf.lock()) {
        std::lock_guard lock(shelf->mutex);
        if (shelf->keep(buffer, lease->size)) return;
    }
    // Freed here, outside the lock.
}

TileImagePool::TileImagePool(std::int64_t spareBytes, int maxSpares, int madeAhead, int maxExpected)
    : shelf_(std::make_shared<Shelf>(spareBytes, maxSpares, madeAhead, maxExpected)) {}

TileImagePool::~TileImagePool() {
    {
        std::lock_guard lock(shelf_->mutex);
        shelf_->stopping = true;
    }
    shelf_->wake.notify_all();
    for (std::thread& maker : makers_) maker.join();
}

TileImagePool& TileImagePool::shared() {
    static TileImagePool pool(kSpareBytes, kMaxSpares, kMaxSpares);
    return pool;
}

void TileImagePool::startMakers() {
    Shelf* shelf = shelf_.get();
    while (int(makers_.size()) < kMakers) makers_.emplace_back([shelf] { shelf->makeAhead(); });
}

QImage TileImagePool::take(int size) {
    if (size <= 0) return {};
    PixelBuffer buffer;
    std::deque<PixelBuffer> dropped;
    bool more = false;
    {
        std::lock_guard lock(shelf_->mutex);
        shelf_->setSize(size, dropped);
        // The last one in is the most recently used memory.
        if (!shelf_->spares.empty()) {
            buffer = std::move(shelf_->spares.back());
            shelf_->spares.pop_back();
        }
        if (shelf_->expected > 0) --shelf_->expected;
        more = shelf_->wantsMore();
    }
    if (more) {
        startMakers();
        shelf_->wake.notify_all();
    }
    dropped.clear();
    if (!buffer) buffer = newPixelBuffer(size);
    if (!buffer) return {};
    auto lease = std::make_unique<PixelLease>(PixelLease{shelf_, buffer.get(), size});
    QImage image(buffer.get(), size, size, qsizetype(size) * 4, QImage::Format_ARGB32_Premultiplied,
                 &returnTileImageBuffer, lease.get());
    if (image.isNull()) return {};
    // The image owns both now; its cleanup gives them back.
    buffer.release();
    lease.release();
    return image;
}

void TileImagePool::expect(int size, int count) {
    std::deque<PixelBuffer> dropped;
    bool more = false;
    {
        std::lock_guard lock(shelf_->mutex);
        if (count > 0) {
            shelf_->setSize(size, dropped);
            // Several layers may fill at once.
            shelf_->expected = std::min(shelf_->expected + count, shelf_->maxExpected);
        } else {
            shelf_->expected = 0;
        }
        // Spares beyond the usual bound go once nothing more is expected.
        while (int(shelf_->spares.size()) > shelf_->keptLimit()) {
            dropped.push_back(std::move(shelf_->spares.front()));
            shelf_->spares.pop_front();
        }
        more = shelf_->wantsMore();
    }
    if (more) {
        startMakers();
        shelf_->wake.notify_all();
    }
}

int TileImagePool::spareCount() const {
    std::lock_guard lock(shelf_->mutex);
    return int(shelf_->spares.size());
}

}  // namespace vt
