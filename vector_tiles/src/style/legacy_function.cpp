// Legacy function objects (maps with "stops", "property", "type" and
// "default") wherever a property value may stand.

#include "style/expression_parser.h"

namespace vt {

Evaluator ExpressionParser::parseLegacyFunction(const Json& map) {
  // A plain object is a value of its own.
  if (!map.contains("stops") && !map.contains("type") && !map.contains("property") && !map.contains("default")) {
    return Evaluator::constant(fromJson(map));
  }
  // Stop functions are compiled by the style reader's legacy support, which
  // is not part of this library yet.
  return unsupported(QStringLiteral("unsupported legacy function ") + genericText(fromJson(map)));
}

}  // namespace vt
