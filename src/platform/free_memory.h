// Memory that the process has freed but its allocator still holds.
#pragma once

namespace kavro {

// Hands the pages of freed memory back to the system. The allocator keeps what a burst of large
// requests freed, spread over as many pools as threads served them, for reuse that may never
// come; without this the process would hold its largest burst for the rest of its run. A call
// made while another is running asks that one to go round once more instead of waiting for it.
void return_free_memory();

}  // namespace kavro
