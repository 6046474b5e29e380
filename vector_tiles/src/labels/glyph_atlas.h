#pragma once
// The glyph atlas: up to six 1024-pixel square images into which the glyphs of curved labels are
// rasterised once, packed in shelves; a full atlas gives up its least recently used page whole.

#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

class QPainter;

namespace vt {

// One rasterised glyph: its page and its area there (without the 1-pixel border around it).
struct GlyphAtlasCell {
    int page = 0;
    QRect rect;
    int slot = 0;  // the cell's place in its page, in the order cells were placed
};

// A glyph at one device scale, its halo or its fill.
struct GlyphCellKey {
    QString glyph;  // style key, "#", grapheme
    bool halo = false;
    std::int64_t scale64 = 0;   // device pixels per base pixel × 64
    std::size_t glyphHash = 0;  // qHash(glyph) when the maker knows it; 0: computed when needed
    bool operator==(const GlyphCellKey& other) const {
        return halo == other.halo && scale64 == other.scale64 && glyph == other.glyph;
    }
};

struct GlyphCellKeyHash {
    std::size_t operator()(const GlyphCellKey& key) const noexcept;
};

class GlyphAtlas {
public:
    static constexpr int kPageSize = 1024;
    static constexpr int kMaxPages = 6;

    using Draw = std::function<void(QPainter&)>;

    // Advances the frame: pages used in the current frame are never evicted.
    void beginFrame() { ++frame_; }
    // The cell of a key; a hit marks its page used in this frame.
    std::optional<GlyphAtlasCell> lookup(const GlyphCellKey& key);
    // A cell of w × h pixels whose content `draw` paints at the next flush (from the cell's corner);
    // absent when it is too large or every page is full and used in this frame.
    std::optional<GlyphAtlasCell> reserve(const GlyphCellKey& key, int w, int h, Draw draw);
    // Rasterises the pages with new cells, keeping the pixels of their earlier cells.
    void flush();
    // The part of a cell that holds ink (its pixels that are not fully transparent), known once the
    // cell has been rasterised; empty before, and for a cell without ink.
    QRect ink(const GlyphAtlasCell& cell) const;
    void clear();

    int pageCount() const { return int(pages_.size()); }
    // The page's image after the last flush; null before.
    const QImage& image(int page) const { return pages_.at(std::size_t(page)).image; }
    // The same pixels as a pixmap, which is what sprite drawing takes; on the raster back end it
    // shares the image's pixels.
    const QPixmap& pixmap(int page) const { return pages_.at(std::size_t(page)).pixmap; }

private:
    struct Page {
        QImage image;
        QPixmap pixmap;
        int cursorX = 0;
        int shelfTop = 0;
        int shelfHeight = 0;
        std::int64_t lastUsedFrame = 0;
        std::vector<GlyphCellKey> keys;
        std::vector<QRect> inks;  // by slot
        struct Pending {
            QRect rect;
            int slot;
            Draw draw;
        };
        std::vector<Pending> pendingDraws;
    };

    std::optional<GlyphAtlasCell> place(int page, const GlyphCellKey& key, int w, int h, Draw& draw);
    void evict(int page);

    std::vector<Page> pages_;
    std::unordered_map<GlyphCellKey, GlyphAtlasCell, GlyphCellKeyHash> cells_;
    std::int64_t frame_ = 0;
};

}  // namespace vt
