# cmake -DFILE=... -DOUT=... -P engine_pin.cmake: the header that pins FILE's SHA-256. Rewritten only
# when the digest changes, so an unchanged engine rebuilds nothing.
file(SHA256 "${FILE}" digest)
file(WRITE "${OUT}.new"
  "// Generated at build time: the SHA-256 of the engine installed as the resource sing-box/sing-box.\n"
  "#pragma once\n"
  "#define KAVRO_PINNED_ENGINE_DIGEST \"${digest}\"\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
