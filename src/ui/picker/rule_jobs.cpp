// Background rule jobs and the window's worker threads.
#include <windows.h>

#include "ui/view_impl.h"

namespace corvantis {

// "Add file" and "Add folder" of the Rules page; issue 15 (the background rule jobs) fills it in.
void View::Impl::addFolderPrograms(bool) {}

void View::Impl::stopWorkers() {
  for (auto& worker : workers) worker.request_stop();
  workers.clear();  // joins
}

}  // namespace corvantis
