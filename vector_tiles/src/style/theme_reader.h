#pragma once

#include "logger.h"
#include "style/expression_parser.h"
#include "style/theme.h"

#include <memory>

namespace vt {

// Reads a style document into a Theme. Reading never fails because of one
// layer: a hidden layer, one of a kind that is not drawn, or one that cannot
// be read is left out (the latter two with a message to the logger); the
// warnings met while compiling a layer's values go to the logger as well.
class ThemeReader {
public:
    explicit ThemeReader(Logger logger = Logger()) : logger_(std::move(logger)) {}

    Theme read(const Json& style) const;

private:
    std::shared_ptr<ThemeLayer> readLayer(const Json& layer) const;

    Logger logger_;
};

}  // namespace vt
