#pragma once
// A counted reference to one rendered image. clone() makes a further handle to the same render;
// the pixels are freed when the last handle is disposed. Copies of an ImageHandle object name the
// same handle (disposing one disposes them all), so whoever keeps an image of its own clones it.
// A handle that is never disposed lets go of its share when the last copy naming it is destroyed.
// User-interface thread only.

#include <QImage>

#include <memory>

namespace vt {

class ImageHandle {
public:
    // The first handle of a new render.
    explicit ImageHandle(QImage image);

    // A further handle to the same render; the clone of a disposed handle is disposed too.
    ImageHandle clone() const;

    // Gives up this handle's share; later calls do nothing.
    void dispose() const;

    bool isDisposed() const;

    // Both handles refer to the same render.
    bool isCloneOf(const ImageHandle& other) const;

    // The render's size in pixels, kept after disposal.
    int width() const;
    int height() const;

    // The pixels; a null image once this handle is disposed.
    const QImage& image() const;

    // The handles of this render that are not disposed yet.
    int liveHandles() const;

private:
    struct Render;
    struct Handle;

    explicit ImageHandle(std::shared_ptr<Handle> handle);

    std::shared_ptr<Handle> handle_;
};

}  // namespace vt
