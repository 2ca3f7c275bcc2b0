# Writes the bridge script as a C string for the extension.
file(READ ${IN} content)
file(WRITE ${OUT} "// Generated from bridge.js.\nstatic const char kBridgeJs[] = R\"SARVOJS(${content})SARVOJS\";\n")
