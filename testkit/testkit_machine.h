// The test kit's machine folder (testkit_machine.cpp): the driver of a
// simulated machine behind one volume, through the C API's
// kvtk_attach_machine and kvtk_machine_write.
#pragma once

namespace kvtk {

// Closes the machine's driver and image, if one is attached; the kit's
// bindings must be gone already (kvtk::Detach).
void DropMachine();

} // namespace kvtk
