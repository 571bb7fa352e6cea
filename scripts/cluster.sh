#!/usr/bin/env bash
# A local OpenSearch cluster for tests, benchmarks and trying the cluster engine: every node is a
# JVM of its own running the node of cluster/ (OpenSearch from its Maven artifacts), bound to
# 127.0.0.1 only.
#
#   bash scripts/cluster.sh build            # compile cluster/ (start does it when needed)
#   bash scripts/cluster.sh start [N]        # start N nodes (3), wait for green, print the URL
#   bash scripts/cluster.sh start-node NAME  # start one stopped node again; it rejoins
#   bash scripts/cluster.sh stop             # stop the nodes this script started
#   bash scripts/cluster.sh status           # each node, its process and the cluster's health;
#                                            # exit status 3 when no node runs
#   bash scripts/cluster.sh clean            # stop, then remove the state folder with the data
#
# The state folder keeps, per node, its data, its log and its process id; the node list records
# every node's ports, so a node started again listens where its peers expect it. Stop signals
# only the recorded processes, and only while they still are the node they were recorded as.
#
# Environment:
#   ZELQ_CLUSTER_HOME          the state folder (default: one per checkout under $TMPDIR or /tmp)
#   ZELQ_CLUSTER_PORT          the first HTTP port tried (19200); transport ports from it + 100
#   ZELQ_CLUSTER_HEAP          heap of each node (512m)
#   ZELQ_CLUSTER_TIMEOUT       seconds to wait for a green cluster (180)
#   ZELQ_CLUSTER_STOP_TIMEOUT  seconds a node has to stop on SIGTERM before SIGKILL (30)
set -euo pipefail

project=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
checkout_key=$(printf '%s' "$project" | cksum | cut -d' ' -f1)
state=${ZELQ_CLUSTER_HOME:-${TMPDIR:-/tmp}/zelq-cluster-$checkout_key}
[[ $state == /* ]] || state=$PWD/$state
jar=$project/cluster/target/zelq-cluster-node.jar
node_list=$state/nodes
first_port=${ZELQ_CLUSTER_PORT:-19200}
heap=${ZELQ_CLUSTER_HEAP:-512m}
start_timeout=${ZELQ_CLUSTER_TIMEOUT:-180}
stop_timeout=${ZELQ_CLUSTER_STOP_TIMEOUT:-30}

say() {
    echo "cluster.sh: $*" >&2
}

die() {
    say "$*"
    exit 1
}

# The default folder has a name anyone on the machine can guess: it is made private, and one that
# someone else made first is not used.
check_state() {
    if [ ! -e "$state" ]; then
        (umask 077 && mkdir -p "$state")
    fi
    [ -d "$state" ] && [ -O "$state" ] || die "$state is not a folder of this user's own"
}

build() {
    source "$project/scripts/system_packages.sh"
    zelq_install_missing cluster
    say "building $project/cluster"
    # Maven speaks on standard output, which is kept for the address that start prints.
    mvn -B -q -Dstyle.color=never -f "$project/cluster/pom.xml" package >&2
}

# The jar is built again when anything it is made from is newer.
build_if_needed() {
    if [ ! -f "$jar" ] || [ -n "$(find "$project/cluster/pom.xml" "$project/cluster/src" \
        -newer "$jar" -print -quit)" ]; then
        build
    fi
}

port_in_use() {
    # A connection that succeeds means something listens there already.
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Prints the first port from $1 on that nothing listens on and that is not in $2 (taken ones).
free_port() {
    local port=$1 taken=" $2 "
    while [[ $taken == *" $port "* ]] || port_in_use "$port"; do
        port=$((port + 1))
        [ "$port" -lt 65536 ] || die "no free port from $1 on"
    done
    echo "$port"
}

# Writes the node list: one line per node, "name http-port transport-port".
plan_nodes() {
    local count=$1 taken="" index http transport
    : >"$node_list.new"
    for ((index = 1; index <= count; index++)); do
        http=$(free_port "$first_port" "$taken")
        taken+=" $http"
        transport=$(free_port $((first_port + 100)) "$taken")
        taken+=" $transport"
        echo "node-$index $http $transport" >>"$node_list.new"
    done
    mv "$node_list.new" "$node_list"
}

node_names() {
    cut -d' ' -f1 "$node_list"
}

node_field() {
    local name=$1 field=$2
    awk -v name="$name" -v field="$field" '$1 == name { print $field }' "$node_list"
}

# Prints the process id of a node that runs now, or nothing. A recorded id counts only while its
# process is still this node's JVM: ids are reused once a process has ended.
node_pid() {
    local name=$1 pid args
    [ -f "$state/$name/pid" ] || return 0
    pid=$(<"$state/$name/pid")
    args=$(ps -ww -o args= -p "$pid" 2>/dev/null) || return 0
    if [[ $args == *java*"zelq-cluster-node.jar"*"--node-name $name --home $state/$name "* ]]; then
        echo "$pid"
    fi
}

start_node() {
    local name=$1 http transport seeds managers
    http=$(node_field "$name" 2)
    transport=$(node_field "$name" 3)
    [ -n "$http" ] || die "no node $name in $node_list"
    if [ -n "$(node_pid "$name")" ]; then
        say "$name runs already"
        return
    fi
    for port in "$http" "$transport"; do
        ! port_in_use "$port" || die "port $port of $name is taken by another program"
    done
    seeds=$(awk '{ printf "%s127.0.0.1:%s", (NR > 1 ? "," : ""), $3 }' "$node_list")
    managers=$(node_names | paste -sd, -)
    mkdir -p "$state/$name/data"
    # The initial cluster-manager nodes only count on the very first start of a cluster; a node
    # with data of its own ignores them, so every start can pass the same list.
    nohup java "-Xms$heap" "-Xmx$heap" -XX:+ExitOnOutOfMemoryError \
        "-Djava.io.tmpdir=$state/$name" \
        -jar "$jar" \
        --node-name "$name" --home "$state/$name" --data "$state/$name/data" \
        --cluster-name "zelq-test-$checkout_key" \
        --http-port "$http" --transport-port "$transport" \
        --seed-hosts "$seeds" --initial-cluster-manager-nodes "$managers" \
        >>"$state/$name/node.log" 2>&1 </dev/null &
    echo $! >"$state/$name/pid"
    say "$name started (pid $!, http $http, transport $transport)"
}

running_nodes() {
    local name
    for name in $(node_names); do
        [ -z "$(node_pid "$name")" ] || echo "$name"
    done
}

# Waits until every running node has joined and the cluster is green, asking node $1.
wait_green() {
    local name=$1 http count deadline other
    http=$(node_field "$name" 2)
    count=$(running_nodes | wc -l)
    deadline=$((SECONDS + start_timeout))
    until curl -sf -o /dev/null --max-time 10 \
        "http://127.0.0.1:$http/_cluster/health?wait_for_status=green&wait_for_nodes=$count&timeout=5s"
    do
        for other in $(node_names); do
            if [ -f "$state/$other/pid" ] && [ -z "$(node_pid "$other")" ]; then
                tail -n 20 "$state/$other/node.log" >&2 || true
                die "$other ended while the cluster started; its log: $state/$other/node.log"
            fi
        done
        [ "$SECONDS" -lt "$deadline" ] ||
            die "not green with $count nodes after $start_timeout s; logs in $state/*/node.log"
        sleep 1
    done
    say "green with $count nodes"
}

start() {
    local count=${1:-3} name
    [[ $count =~ ^[1-9][0-9]*$ ]] || die "start takes a number of nodes, not $count"
    build_if_needed
    check_state
    if [ -f "$node_list" ]; then
        local planned
        planned=$(wc -l <"$node_list")
        [ "$planned" -eq "$count" ] ||
            die "$state holds a cluster of $planned nodes; 'clean' it first for $count"
    else
        plan_nodes "$count"
    fi
    for name in $(node_names); do
        start_node "$name"
    done
    name=$(node_names | head -n 1)
    wait_green "$name"
    echo "http://127.0.0.1:$(node_field "$name" 2)"
}

start_one() {
    local name=${1:?start-node takes the name of a node}
    [ -f "$node_list" ] || die "no cluster in $state; use start first"
    check_state
    [ -f "$jar" ] || die "$jar is missing; use build or start first"
    start_node "$name"
    wait_green "$name"
}

stop() {
    [ -f "$node_list" ] || return 0
    check_state
    local name pid pids=() deadline
    for name in $(node_names); do
        pid=$(node_pid "$name")
        if [ -n "$pid" ]; then
            kill -TERM "$pid" 2>/dev/null || true
            pids+=("$name:$pid")
        fi
        rm -f "$state/$name/pid"
    done
    deadline=$((SECONDS + stop_timeout))
    for entry in "${pids[@]}"; do
        name=${entry%%:*}
        pid=${entry#*:}
        while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
            sleep 0.2
        done
        if kill -0 "$pid" 2>/dev/null; then
            say "$name (pid $pid) did not stop in $stop_timeout s; killing it"
            kill -KILL "$pid" 2>/dev/null || true
        fi
        say "$name stopped"
    done
}

status() {
    if [ ! -f "$node_list" ]; then
        echo "no cluster in $state"
        return 3
    fi
    local name pid first="" http
    for name in $(node_names); do
        pid=$(node_pid "$name")
        http=$(node_field "$name" 2)
        if [ -n "$pid" ]; then
            echo "$name running pid $pid http://127.0.0.1:$http"
            first=${first:-$http}
        else
            echo "$name stopped http://127.0.0.1:$http"
        fi
    done
    [ -n "$first" ] || return 3
    curl -s --max-time 10 \
        "http://127.0.0.1:$first/_cluster/health?filter_path=status,number_of_nodes" || true
    echo
}

case ${1:-} in
    build) build ;;
    start) start "${2:-3}" ;;
    start-node) start_one "${2:-}" ;;
    stop) stop ;;
    status) status ;;
    clean)
        stop
        rm -rf "$state"
        ;;
    *)
        # The comment at the top of this file.
        awk 'NR > 1 && /^#/ { print; next } NR > 1 { exit }' "$0" >&2
        exit 2
        ;;
esac
