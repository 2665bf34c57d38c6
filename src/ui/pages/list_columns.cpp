// Which list cells the list control leaves for the window to paint.
#include <windows.h>

#include "ui/view_impl.h"

namespace corvantis {

bool View::Impl::columnNeedsPostPaint(int listId, int column) const {
  switch (listId) {
    case 962:
      return column == 1 || column == 4 || column == 6;
    case 603:
    case 727:
    case 1006:
    case 1064:
    case 1071:
      return false;
    case 404:
      return column >= 1 && column <= 3;
    default:
      return (column >= 1 && column <= 3) || column == 6;
  }
}

}  // namespace corvantis
