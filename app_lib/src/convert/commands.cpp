#include "convert/dispatcher.h"

namespace ov::convert {

Dispatcher make_dispatcher() {
  Dispatcher d;
  // Each command module adds its operation here.
  return d;
}

}  // namespace ov::convert
