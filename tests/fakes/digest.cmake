# cmake -DFILE=... -DOUT=... -P digest.cmake: writes the file's SHA-256 (lower-case hex) to OUT.
file(SHA256 "${FILE}" digest)
file(WRITE "${OUT}" "${digest}\n")
