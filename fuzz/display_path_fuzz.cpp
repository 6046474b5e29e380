// The wallet screens' display path over arbitrary bytes: the file check, what the decoder is given
// and the orientation read from Exif data, the header's size, and the JPEG and PNG decodes, scaled
// and at the natural size. Whatever the bytes, every read stays inside them (the sanitizers say so),
// the orientation is one of 1 to 8, the decoder is given no more than the file, a decoded picture
// has exactly the size it was asked for, and every decode gives its room in the budget back. The
// normal tests replay the seed corpus through displayPathOneInput (they define THX_FUZZ_REPLAY).

#include "ui/wallet/decode_limits.h"
#include "ui/wallet/display_check.h"
#include "wallet/attachment_checks.h"

#include <QByteArray>
#include <QImage>
#include <QSize>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace thxfuzz {

[[noreturn]] inline void displayPathBroken(const char* what) {
    std::fprintf(stderr, "display path: %s\n", what);
    std::abort();
}

inline int displayPathOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace thalassix;
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    std::string mime;
    try {
        mime = detectBrevetMime(bytes);
    } catch (const BrevetException&) {
        return 0;  // refused: no decoder ever sees it
    }
    if (mime != "image/png" && mime != "image/jpeg") return 0;
    int orientation = 1;  // what a picture without Exif data keeps
    QSize stored;
    try {
        const QByteArray given = brevetDecoderBytes(bytes, &orientation);
        if (given.size() > bytes.size()) displayPathBroken("the decoder is given more than the file");
        if (orientation < 1 || orientation > 8) displayPathBroken("an orientation outside 1 to 8");
        stored = brevetImageSize(bytes);
    } catch (const BrevetException&) {
        return 0;  // past the pixel bound or the decode's budgets
    }
    // What a decode costs grows with the declared size, not with the file: small pictures only.
    if (std::int64_t(stored.width()) * stored.height() > (std::int64_t(1) << 20)) return 0;
    DecodeBudget budget(std::uint64_t(256) << 20);
    DecodeControl control;
    control.work = std::chrono::milliseconds(3000);
    control.budget = &budget;
    for (const QSize box : {QSize(), QSize(64, 0), QSize(40, 40)}) {
        QSize natural;
        QImage image;
        try {
            image = decodeBrevetImage(bytes, box, control, &natural);
        } catch (const BrevetException&) {
        } catch (const BrevetDisplayError&) {}
        if (budget.held() != 0) displayPathBroken("a decode kept its room in the budget");
        if (image.isNull()) continue;
        if (natural != stored && natural != stored.transposed()) displayPathBroken("a natural size not the header's");
        if (orientation >= 5 && mime == "image/jpeg" && natural != stored.transposed())
            displayPathBroken("a picture turned a quarter that is not shown turned");
        if (image.size() != brevetFittedSize(natural, box)) displayPathBroken("a picture not of the size asked for");
    }
    return 0;
}

}  // namespace thxfuzz

#ifndef THX_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return thxfuzz::displayPathOneInput(data, size);
}
#endif
