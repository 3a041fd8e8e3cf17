# SPDX-License-Identifier: MIT
# Every sample program: folder name, then binary name. A program is built as
# soon as <root>/<Folder>/<Folder>.cpp exists.
set(VELK_NETLINK_PROGRAMS
    NetlinkMonitor demo-netlink-monitor
    LinkLayerRequest demo-link-layer-request
    LinkLayerNewRequest demo-link-layer-new-request
    RoutingTableMonitor demo-routing-table-monitor
    RoutingTableRequest demo-routing-table-request
    RoutingTableNewRequest demo-routing-table-new-request
    RoutingTableDelRequest demo-routing-table-del-request
    IPAddressMonitor demo-ip-address-monitor
    InterfaceAddrRequest demo-interface-addr-request
    InterfaceAddrChangeRequest demo-interface-addr-change-request
    TrafficControlRequest demo-traffic-control-request
    NeighbourDiscoveryRequest demo-neighbour-discovery-request
    NetMirror demo-net-mirror)

set(VELK_SAMPLE_PROGRAMS
    FileAccessWatcher demo-file-access-watcher
    InodeWatcher demo-inode-watcher
    SignalQueue demo-signal-queue
    SignalAction demo-signal-action
    TimerWatcher demo-timer-watcher
    EventDescriptor demo-event-descriptor
    Server demo-server
    Client demo-client
    NetworkInterfaceList demo-network-interface-list
    IfAddressList demo-if-address-list
    InterfaceNameIndex demo-interface-name-index
    AddressInfoList demo-address-info-list
    QPDecoder demo-qp-decoder
    QPEncoder demo-qp-encoder
    HTMLFileEncoder demo-html-file-encoder
    RegularPattern demo-regular-pattern
    WordExpression demo-word-expression
    ProcCmdline demo-proc-cmdline
    FileTreeWalker demo-file-tree-walker
    FileSystemTable demo-file-system-table
    VFileSystemStatistics demo-vfs-statistics
    FileSystemStatistics demo-file-system-statistics
    StringBufferT demo-string-buffer
    Integer64 demo-integer64
    SmartArray demo-smart-array
    StrDef demo-str-def
    StringTokenizerT demo-string-tokenizer
    FileWatch demo-file-watch
    TcpEcho demo-tcp-echo
    EventLoop demo-event-loop
    CgroupWatch demo-cgroup-watch
    ProcWatch demo-proc-watch
    GenlFamilies demo-genl-families
    Ethtool demo-ethtool)

function(velk_add_programs root)
    set(pairs ${ARGN})
    list(LENGTH pairs count)
    math(EXPR last "${count} - 1")
    foreach(i RANGE 0 ${last} 2)
        math(EXPR j "${i} + 1")
        list(GET pairs ${i} folder)
        list(GET pairs ${j} binary)
        set(source ${PROJECT_SOURCE_DIR}/${root}/${folder}/${folder}.cpp)
        if(EXISTS ${source})
            add_executable(${binary} ${source})
            target_link_libraries(${binary} PRIVATE velk::velk velk_build_flags)
            if(VELK_INSTALL_PROGRAMS)
                install(TARGETS ${binary} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
            endif()
            set_property(GLOBAL APPEND PROPERTY VELK_PROGRAM_TARGETS ${binary})
        endif()
    endforeach()
endfunction()
