// Stand-in: behaves as firmware without a TPM or confidential-computing
// measurement protocol, so there is no log to copy.
#include "efistub/event_log.h"

namespace boot {

void install_event_log_table() {}

}  // namespace boot
