# WebKitGTK's pkg-config module (through gmodule-2.0) asks every program to export all its symbols
# (-Wl,--export-dynamic), for GtkBuilder to find signal handlers by name; nothing here uses that.
# A C++ program's exported table runs to megabytes of names, which the dynamic loader searches at
# every start and which stay resident; without it the program exports only what its libraries use.
function(quenderly_drop_export_dynamic target)
  get_target_property(options ${target} INTERFACE_LINK_OPTIONS)
  if(options)
    list(REMOVE_ITEM options "-Wl,--export-dynamic")
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_OPTIONS "${options}")
  endif()
endfunction()
