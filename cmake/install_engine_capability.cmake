# Run at install time. TUN mode needs CAP_NET_ADMIN on the engine, and only root can grant it. A
# capability on a file that every account may run would hand it to every local user, so a root
# install does as Debian does for packet capture (dumpcap): a second copy of the engine,
# sing-box-tun, owned by root and the group KAVRO_TUN_GROUP (created if missing), runnable by that
# group only (0750), and only then the capability (a change of owner would drop it). Members of the
# group get TUN mode; everybody else runs the plain copy, in system-proxy mode. An install for one
# user is told the opt-in step instead.
set(kavro_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/kavro/sing-box")
set(kavro_engine "${kavro_dir}/sing-box")
set(kavro_tun_engine "${kavro_dir}/sing-box-tun")
# A copy left by an earlier install may hold another engine or another grant: it is made anew.
file(REMOVE "${kavro_tun_engine}" "${kavro_tun_engine}.new")

execute_process(COMMAND id -u OUTPUT_VARIABLE kavro_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT kavro_uid STREQUAL "0")
  message(STATUS "For TUN mode, let only yourself run the engine and grant it its capability: "
                 "chmod 0700 \"${kavro_engine}\" && pkexec setcap cap_net_admin+ep \"${kavro_engine}\"")
  return()
endif()
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  message(STATUS "Staged install: the package's own set-up creates the group ${KAVRO_TUN_GROUP} and installs "
                 "lib/kavro/sing-box/sing-box-tun as a copy of sing-box, root:${KAVRO_TUN_GROUP}, mode 0750, "
                 "then grants it cap_net_admin+ep")
  return()
endif()

find_program(kavro_setcap setcap PATHS /usr/sbin /sbin)
find_program(kavro_groupadd groupadd PATHS /usr/sbin /sbin)
if(NOT kavro_setcap OR NOT kavro_groupadd)
  message(WARNING "setcap (libcap2-bin) or groupadd is missing: no engine holds CAP_NET_ADMIN, connections use proxy mode")
  return()
endif()
# An earlier install granted the plain copy itself, which every account may run: taken back.
execute_process(COMMAND "${kavro_setcap}" -r "${kavro_engine}" OUTPUT_QUIET ERROR_QUIET)

execute_process(COMMAND getent group "${KAVRO_TUN_GROUP}" RESULT_VARIABLE kavro_rc OUTPUT_QUIET)
if(NOT kavro_rc EQUAL 0)
  execute_process(COMMAND "${kavro_groupadd}" --system "${KAVRO_TUN_GROUP}" RESULT_VARIABLE kavro_rc)
  if(NOT kavro_rc EQUAL 0)
    message(WARNING "Could not create the group ${KAVRO_TUN_GROUP}: no engine holds CAP_NET_ADMIN, connections use proxy mode")
    return()
  endif()
  message(STATUS "Created the system group ${KAVRO_TUN_GROUP}")
endif()

# Made aside and renamed in, so no moment shows a copy that anybody may run with the capability.
set(kavro_new "${kavro_tun_engine}.new")
file(COPY_FILE "${kavro_engine}" "${kavro_new}")
execute_process(COMMAND chown "root:${KAVRO_TUN_GROUP}" "${kavro_new}" RESULT_VARIABLE kavro_rc)
if(kavro_rc EQUAL 0)
  execute_process(COMMAND chmod 0750 "${kavro_new}" RESULT_VARIABLE kavro_rc)
endif()
if(kavro_rc EQUAL 0)
  execute_process(COMMAND "${kavro_setcap}" cap_net_admin+ep "${kavro_new}" RESULT_VARIABLE kavro_rc)
endif()
if(NOT kavro_rc EQUAL 0)
  file(REMOVE "${kavro_new}")
  message(WARNING "Could not grant CAP_NET_ADMIN to ${kavro_tun_engine}: connections use proxy mode")
  return()
endif()
file(RENAME "${kavro_new}" "${kavro_tun_engine}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${kavro_tun_engine}")
message(STATUS "Installed ${kavro_tun_engine} with CAP_NET_ADMIN, runnable by the group ${KAVRO_TUN_GROUP}: "
               "TUN mode works for its members (add a user with: usermod -aG ${KAVRO_TUN_GROUP} USER)")
