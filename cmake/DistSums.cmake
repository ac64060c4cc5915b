# Writes SHA256SUMS in the dist folder over every other file there, in name
# order, as sha256sum writes it (so that sha256sum -c SHA256SUMS checks them),
# readable by all as the files it sums are, whatever the caller's umask.
#   cmake -DDIST=... -P DistSums.cmake
file(GLOB files RELATIVE ${DIST} ${DIST}/*)
list(REMOVE_ITEM files SHA256SUMS)
list(SORT files)
set(sums "")
foreach(name IN LISTS files)
  file(SHA256 ${DIST}/${name} sum)
  string(APPEND sums "${sum}  ${name}\n")
endforeach()
file(WRITE ${DIST}/SHA256SUMS "${sums}")
file(CHMOD ${DIST}/SHA256SUMS PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
