# Writes DEFINITION: the LIBRARY line that names the DLL, then the linker's EXPORTS.
file(READ ${EXPORTS} exports)
file(WRITE ${DEFINITION} "LIBRARY ${LIBRARY}\n${exports}")
