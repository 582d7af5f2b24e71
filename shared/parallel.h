// One parallel loop for work whose items are independent: file status calls
// over a large folder, metadata reads over many rows.
#pragma once

#include <cstddef>
#include <functional>

namespace tovi {

// Calls each(i) once for every i below count, on up to `most_threads`
// threads (the calling thread one of them, and never more than the machine
// has); returns when every call has returned. Threads take the next
// untaken index, so a slow item holds up only its own thread. `each` must
// not throw. When no thread can be started the calling thread does all.
void for_each_index_parallel(size_t count, size_t most_threads, const std::function<void(size_t)>& each);

}  // namespace tovi
