package zelq.cluster;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

import org.opensearch.analysis.common.CommonAnalysisPlugin;
import org.opensearch.common.settings.Settings;
import org.opensearch.node.InternalSettingsPreparer;
import org.opensearch.node.Node;
import org.opensearch.transport.Netty4Plugin;

/**
 * One OpenSearch node of the local test cluster, run from the server and module jars on the
 * class path instead of a distribution folder.
 *
 * <p>Everything comes from the command line, so that the script that starts the cluster is the
 * one place that says which node listens where; the node binds the loopback address only. The
 * node stops cleanly on SIGTERM: the shutdown hook closes it, which flushes its shards, so a
 * node started again on the same data folder rejoins with its data.
 */
public final class ClusterNode {

    private static final Set<String> OPTIONS = Set.of(
        "cluster-name", "node-name", "home", "data", "http-port", "transport-port",
        "seed-hosts", "initial-cluster-manager-nodes");

    /** The node with the modules a distribution would load from its modules folder. */
    private static final class EmbeddedNode extends Node {
        EmbeddedNode(Settings settings) {
            super(
                InternalSettingsPreparer.prepareEnvironment(settings, Map.of(), null, () -> null),
                List.of(Netty4Plugin.class, CommonAnalysisPlugin.class),
                true);
        }
    }

    public static void main(String[] args) throws Exception {
        Map<String, String> options = parse(args);
        Path home = Path.of(options.get("home")).toAbsolutePath();
        Files.createDirectories(home);
        Settings settings = Settings.builder()
            .put("path.home", home.toString())
            .put("path.data", Path.of(options.get("data")).toAbsolutePath().toString())
            .put("cluster.name", options.get("cluster-name"))
            .put("node.name", options.get("node-name"))
            .put("network.host", "127.0.0.1")
            .put("http.port", options.get("http-port"))
            .put("transport.port", options.get("transport-port"))
            .putList("discovery.seed_hosts", split(options.get("seed-hosts")))
            .putList("cluster.initial_cluster_manager_nodes",
                split(options.get("initial-cluster-manager-nodes")))
            // Free space as absolute figures: the default percentages of a large, mostly full
            // disk would leave replicas unassigned (a yellow cluster) with gigabytes still free.
            .put("cluster.routing.allocation.disk.watermark.low", "2gb")
            .put("cluster.routing.allocation.disk.watermark.high", "1gb")
            .put("cluster.routing.allocation.disk.watermark.flood_stage", "512mb")
            .build();

        Node node = new EmbeddedNode(settings);
        CountDownLatch closed = new CountDownLatch(1);
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            try {
                node.close();
                node.awaitClose(30, TimeUnit.SECONDS);
            } catch (Exception e) {
                e.printStackTrace();
            } finally {
                closed.countDown();
            }
        }, "zelq-node-shutdown"));
        try {
            node.start();
        } catch (Exception e) {
            e.printStackTrace();
            System.exit(1);
        }
        // The node's own threads are daemons: without a waiting main thread the JVM would end.
        closed.await();
    }

    private static Map<String, String> parse(String[] args) {
        Map<String, String> options = new HashMap<>();
        for (int i = 0; i < args.length; i += 2) {
            String name = args[i].startsWith("--") ? args[i].substring(2) : "";
            if (!OPTIONS.contains(name) || i + 1 >= args.length) {
                throw usage("unknown option or missing value: " + args[i]);
            }
            options.put(name, args[i + 1]);
        }
        for (String name : OPTIONS) {
            if (!options.containsKey(name)) {
                throw usage("missing --" + name);
            }
        }
        return options;
    }

    private static IllegalArgumentException usage(String problem) {
        return new IllegalArgumentException(problem + "; usage: ClusterNode --cluster-name NAME"
            + " --node-name NAME --home DIR --data DIR --http-port PORT --transport-port PORT"
            + " --seed-hosts HOST:PORT,... --initial-cluster-manager-nodes NAME,...");
    }

    private static List<String> split(String list) {
        return List.of(list.split(","));
    }
}
