/*
 * Names a render phase as text; a value outside the enum gives a null string.
 */
#include "results/render_job_queue.h"

namespace vt {

QString toString(RenderPhase phase) {
    switch (phase) {
    case RenderPhase::raster:
        return QStringLiteral("RenderPhase.raster");
    case RenderPhase::symbols:
        return QStringLiteral("RenderPhase.symbols");
    }
    return {};
}

}  // namespace vt
