#pragma once

namespace vexlor {

// Called once at the start of a program that moves files. Transfers allocate and free buffers of a few
// MiB per chunk; with the C library's defaults each of them is a fresh mapping whose pages fault in one by
// one (costly on virtual machines, where it dominated a transfer's time). Keeping them in the heap lets
// the next chunk reuse pages that are already there. Peak memory is unchanged: freed buffers are reused.
void keepTransferBuffersMapped();

} // namespace vexlor
