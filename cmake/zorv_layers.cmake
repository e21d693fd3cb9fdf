# The layer table: every library of the program, the folders it is built from and the layers it
# builds on, lowest first. A layer links and includes only what its list reaches (directly or
# through the layers it names); check_layers.cmake refuses any other include.
#
# An include "<prefix>/..." belongs to the layer whose folder has that prefix: a folder of src/,
# wormhole/ or app/ is included by its own name (src/net -> "net/", app/send -> "send/"), the
# others by their path ("web/").
set(ZORV_LAYERS base net crypt compress comm message pake files models tcp engine cli
  web tunnel webwormhole magic starters
  app_core app_files app_look app_widgets app_prefs app_relay app_codes app_log app_webdav
  app_transfer app_settings app_about app_shell)

set(ZORV_LAYER_base_DIRS src/base)
set(ZORV_LAYER_base_DEPS)
set(ZORV_LAYER_net_DIRS src/net src/peerdiscovery)
set(ZORV_LAYER_net_DEPS base)
set(ZORV_LAYER_crypt_DIRS src/crypt)
set(ZORV_LAYER_crypt_DEPS base)
set(ZORV_LAYER_compress_DIRS src/compress)
set(ZORV_LAYER_compress_DEPS base)
set(ZORV_LAYER_comm_DIRS src/comm)
set(ZORV_LAYER_comm_DEPS net)
set(ZORV_LAYER_message_DIRS src/message)
set(ZORV_LAYER_message_DEPS comm crypt compress)
set(ZORV_LAYER_pake_DIRS src/pake)
set(ZORV_LAYER_pake_DEPS message)
set(ZORV_LAYER_files_DIRS src/utils src/mnemonicode)
set(ZORV_LAYER_files_DEPS crypt)
set(ZORV_LAYER_models_DIRS src/models)
set(ZORV_LAYER_models_DEPS net files)
set(ZORV_LAYER_tcp_DIRS src/tcp)
set(ZORV_LAYER_tcp_DEPS pake models)
set(ZORV_LAYER_engine_DIRS src/zorv)
set(ZORV_LAYER_engine_DEPS tcp files)
set(ZORV_LAYER_cli_DIRS src/cli)
set(ZORV_LAYER_cli_DEPS engine)

# Above the engine: they see the engine (zorvlib) and never the command line.
set(ZORV_LAYER_web_DIRS web)
set(ZORV_LAYER_web_DEPS engine)
set(ZORV_LAYER_tunnel_DIRS wormhole/tunnel)
set(ZORV_LAYER_tunnel_DEPS engine)
set(ZORV_LAYER_webwormhole_DIRS wormhole/webwormhole)
set(ZORV_LAYER_webwormhole_DEPS tunnel)
set(ZORV_LAYER_magic_DIRS wormhole/magic)
set(ZORV_LAYER_magic_DEPS tunnel)
set(ZORV_LAYER_starters_DIRS wormhole/starters)
set(ZORV_LAYER_starters_DEPS magic webwormhole)

# The graphical mode (app/, one library), a layer per folder. Lowest first: the process state and
# the system hooks, file references and storage, the look (theme, fonts, catalogue), the generic
# widgets, the preferences and the widgets bound to them, relay profiles and the local relay, code
# phrases and share links, the Log tab, the web services as the window uses them; then the tabs
# and, on top, the shell that builds the window.
set(ZORV_LAYER_app_core_DIRS app/core)
set(ZORV_LAYER_app_core_DEPS web starters)
set(ZORV_LAYER_app_files_DIRS app/files)
set(ZORV_LAYER_app_files_DEPS app_core)
set(ZORV_LAYER_app_look_DIRS app/look)
set(ZORV_LAYER_app_look_DEPS app_core)
set(ZORV_LAYER_app_widgets_DIRS app/widgets)
set(ZORV_LAYER_app_widgets_DEPS app_files app_look)
set(ZORV_LAYER_app_prefs_DIRS app/prefs)
set(ZORV_LAYER_app_prefs_DEPS app_widgets)
set(ZORV_LAYER_app_relay_DIRS app/relay)
set(ZORV_LAYER_app_relay_DEPS app_prefs)
set(ZORV_LAYER_app_codes_DIRS app/codes)
set(ZORV_LAYER_app_codes_DEPS app_relay)
set(ZORV_LAYER_app_log_DIRS app/log)
set(ZORV_LAYER_app_log_DEPS app_prefs)
set(ZORV_LAYER_app_webdav_DIRS app/webdav)
set(ZORV_LAYER_app_webdav_DEPS app_prefs)
# The Send and Receive tabs and the mobile intent loop still reach into each other.
set(ZORV_LAYER_app_transfer_DIRS app/receive app/send app/mobile)
set(ZORV_LAYER_app_transfer_DEPS app_codes app_log app_webdav)
set(ZORV_LAYER_app_settings_DIRS app/settings)
set(ZORV_LAYER_app_settings_DEPS app_codes)
set(ZORV_LAYER_app_about_DIRS app/about)
set(ZORV_LAYER_app_about_DEPS app_settings)
set(ZORV_LAYER_app_shell_DIRS app/shell)
set(ZORV_LAYER_app_shell_DEPS app_transfer app_about)
# Trees whose every source must lie in a layer folder (or in one of the free folders: build tools
# of their own), so that a file in a new folder cannot escape the check.
set(ZORV_LAYERED_TREES app)
set(ZORV_LAYER_FREE_DIRS app/tools)
# Headers only their own folder includes: a tab's page class, whose widgets are its own; the rest
# of the window reaches the tab through the folder's small public headers.
set(ZORV_FOLDER_PRIVATE_HEADERS send/send_tab.hpp receive/recv_tab.hpp settings/settings_tab.hpp
  about/about_tab.hpp log/log_tab.hpp)

# The layers a layer may include: itself and everything its dependencies reach.
function(zorv_layer_reach layer out)
  set(reach ${layer})
  set(todo ${ZORV_LAYER_${layer}_DEPS})
  while(todo)
    list(POP_FRONT todo l)
    if(NOT "${l}" IN_LIST reach)
      list(APPEND reach ${l})
      list(APPEND todo ${ZORV_LAYER_${l}_DEPS})
    endif()
  endwhile()
  set(${out} ${reach} PARENT_SCOPE)
endfunction()

# The include prefix of a layer folder.
function(zorv_layer_prefix dir out)
  string(REGEX REPLACE "^(src|wormhole|app)/" "" p "${dir}")
  set(${out} ${p} PARENT_SCOPE)
endfunction()
