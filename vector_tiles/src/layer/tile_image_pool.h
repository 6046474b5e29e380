#pragma once
// Tile images for the render pump, so that a rasterization does not draw into memory that the
// process has never touched: the first touch of fresh memory faults every page in, and on some
// machines that costs tens of milliseconds for one tile image, far more than drawing the tile.
//
// The pool hands out images of one tile size over pixel buffers of its own. When the last copy of
// such an image goes (an evicted or replaced render, or one that drew nothing), its buffer comes
// back as a spare. Background threads make and touch new spares ahead of need. Spares are bounded
// whatever the order of returns and makers: what the background makes never takes them beyond the
// number it keeps ready, a returned buffer never beyond the usual bound (or the ready number while a
// screen fills); what goes beyond is freed, and so is a buffer that comes back after its pool has gone.
// An image taken from the pool has undefined pixels: the rasterizer clears it.
//
// take() and expect() belong to the user-interface thread; images may be let go on any thread.
// The background threads touch nothing but the spares, under a lock.

#include <QImage>

#include <cstdint>
#include <memory>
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
    // them ready (0: no background thread, only returned buffers are reused).
    TileImagePool(std::int64_t spareBytes, int maxSpares, int madeAhead, int maxExpected = kMaxExpected);
    ~TileImagePool();
    TileImagePool(const TileImagePool&) = delete;
    TileImagePool& operator=(const TileImagePool&) = delete;

    // The pool of the process's map layers.
    static TileImagePool& shared();

    // A premultiplied ARGB image of size × size pixels with undefined pixels, over a spare buffer
    // when one is ready, otherwise over a new one; null when there is no memory for it. A size
    // unlike the last one's drops the spares of the old size.
    QImage take(int size);
    // About `count` more images of `size` will be taken soon (a screen of new tiles): the background
    // makes that many ahead, up to kMaxExpected in all; each take counts one off. 0 when the work is
    // done, whatever the size: nothing more is expected and the spares shrink to their usual bound.
    void expect(int size, int count);

    // Spares ready now.
    int spareCount() const;

    // The spares and their bounds, shared with the background threads and with the images handed out.
    struct Shelf;

private:
    // Starts the background threads the first time spares are wanted.
    void startMakers();

    std::shared_ptr<Shelf> shelf_;
    std::vector<std::thread> makers_;
};

}  // namespace vt
