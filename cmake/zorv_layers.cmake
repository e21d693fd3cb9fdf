# The layer table: every library of the program, the folders it is built from and the layers it
# builds on, lowest first. A layer links and includes only what its list reaches (directly or
# through the layers it names); check_layers.cmake refuses any other include.
#
# An include "<prefix>/..." belongs to the layer whose folder has that prefix: a folder of src/ or
# wormhole/ is included by its own name (src/net -> "net/"), the others by their path ("web/").
set(ZORV_LAYERS base net crypt compress comm message pake files models tcp engine cli
  web tunnel webwormhole magic starters app)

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
set(ZORV_LAYER_app_DIRS app)
set(ZORV_LAYER_app_DEPS web starters)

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
  string(REGEX REPLACE "^(src|wormhole)/" "" p "${dir}")
  set(${out} ${p} PARENT_SCOPE)
endfunction()
