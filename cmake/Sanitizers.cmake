if(TAVRO_SANITIZE STREQUAL "address")
  # -Wmaybe-uninitialized gives false alarms inside libstdc++ under ASan.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
elseif(TAVRO_SANITIZE STREQUAL "thread")
  # -Wtsan: Asio uses atomic_thread_fence, which TSan does not model; nothing of ours.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT TAVRO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TAVRO_SANITIZE must be empty, 'address' or 'thread'")
endif()
