#pragma once
// Tile images for the render pump, so that a rasterization does not draw into memory that the
// process has never touched: the first touch of fresh memory faults every page in, and on some
// machines that costs tens of milliseconds for one tile image, far more than drawing the tile.
//
// The pool hands out images of one tile size. It keeps a few spare images: images that it lent
// out and that nobody holds any more (an evicted or replaced render), and new ones that a
// background threads make and touch ahead of need. Spares are bounded; what goes beyond the
// bound is freed. An image taken from the pool has undefined pixels: the rasterizer clears it.
//
// A lent image is only read by its holders, so the pool can keep a reference to it and tell from
// the reference count when it has come back. User-interface thread only; the background threads
// touch nothing but the spares, under a lock.

#include <QImage>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace vt {

class TileImagePool {
public:
    // Up to this many bytes of spare images, and at most this many images.
    static constexpr std::int64_t kSpareBytes = 8 * 1024 * 1024;
    static constexpr int kMaxSpares = 8;
    // While a screen fills, up to this many images made ahead for the tiles it expects.
    static constexpr int kMaxExpected = 64;
    // Threads that make spares: where first touches are slow, a few side by side keep up better.
    static constexpr int kMakers = 2;

    // At most `maxSpares` spares of `spareBytes` in all; the background keeps up to `madeAhead` of
    // them ready (0: no background thread, only returned images are reused).
    TileImagePool(std::int64_t spareBytes, int maxSpares, int madeAhead, int maxExpected = kMaxExpected);
    ~TileImagePool();
    TileImagePool(const TileImagePool&) = delete;
    TileImagePool& operator=(const TileImagePool&) = delete;

    // The pool of the process's map layers.
    static TileImagePool& shared();

    // A premultiplied ARGB image of size × size pixels with undefined pixels: a spare when one is
    // ready, otherwise a new one. A size unlike the last one's drops the spares of the old size.
    QImage take(int size);
    // Keeps track of an image taken from the pool and drawn: it becomes a spare again once nobody
    // else holds it. Its holders must not write to it.
    void lend(const QImage& image);
    // An image taken and not used, back among the spares.
    void giveBack(QImage image);
    // About `count` more images of `size` will be taken soon (a screen of new tiles): the background
    // makes that many ahead, up to kMaxExpected in all; each take counts one off. 0 when the work is
    // done, whatever the size: nothing more is expected and the spares shrink to their usual bound.
    void expect(int size, int count);
    // Moves the lent images that nobody holds any more back to the spares, freeing those beyond
    // the bound. take() does this too.
    void collect();

    // Spares ready now, and lent images still tracked.
    int spareCount() const;
    int lentCount() const;

private:
    int spareLimit(int size) const;
    // Under the lock: the spares to keep ready, and the most spares to keep at all.
    int readyTarget() const;
    int keptLimit() const;
    void setSize(int size, std::deque<QImage>& dropped);
    void keepSpare(QImage image);
    // Under the lock: starts the background threads when spares are wanted; whether they are.
    bool wantMore();
    void makeAhead();

    const std::int64_t spareBytes_;
    const int maxSpares_;
    const int madeAhead_;
    const int maxExpected_;

    // Shared with the background thread.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<QImage> spares_;
    int size_ = 0;
    int expected_ = 0;
    bool stopping_ = false;
    // Images being made now.
    int making_ = 0;
    std::vector<std::thread> makers_;

    // User-interface thread only.
    std::vector<QImage> lent_;
};

}  // namespace vt
