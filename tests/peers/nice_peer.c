/* A libnice ICE agent for interop tests, driven over standard input and output, one UDP
 * component:
 *   nice_peer controlling|controlled
 * writes  "cred UFRAG PWD", "cand LINE" per local candidate (without "a=candidate:"), "gathered";
 * reads   "cred UFRAG PWD", "cand LINE" per remote candidate, then "go";
 * writes  "ready" once a pair is selected, echoes every datagram it receives, sends a
 *         "ping-from-nice" datagram when ready (again every 250 ms until one is echoed, for lossy
 *         links) and writes "nice-echo-ok" when it comes back. */

#include <nice/agent.h>

#include <stdio.h>
#include <string.h>

/* Runs one libnice agent and a watch on standard input from a single GLib main loop, so the
   callbacks share the variables below without locks. Gathering prints the local side, and input
   lines collect the remote side until "go" hands it to the agent. Reaching the ready state then
   starts the ping, which stops once on_recv sees it come back. End of input ends the loop and the
   program. */
static NiceAgent *agent;
static guint stream_id;
static GSList *remote_candidates;
static gchar *remote_ufrag;
static gchar *remote_pwd;
static gboolean pinged;
static gboolean echoed;
static guint ready_component;

/* Serves both as a direct call for the first ping and as the timer callback for repeats. The timer
   goes away at its first turn after echoed is set. */
static gboolean send_ping(gpointer data) {
  (void)data;
  if (echoed) return G_SOURCE_REMOVE;
  const char ping[] = "ping-from-nice";
  /* The size leaves out the terminating NUL, so 14 bytes go out, the same length on_recv compares
     against. */
  nice_agent_send(agent, stream_id, ready_component, sizeof ping - 1, ping);
  return G_SOURCE_CONTINUE;
}

static void on_gathering_done(NiceAgent *a, guint id, gpointer data) {
  (void)data;
  gchar *ufrag = NULL;
  gchar *pwd = NULL;
  nice_agent_get_local_credentials(a, id, &ufrag, &pwd);
  printf("cred %s %s\n", ufrag, pwd);
  g_free(ufrag);
  g_free(pwd);
  GSList *cands = nice_agent_get_local_candidates(a, id, 1);
  for (GSList *i = cands; i; i = i->next) {
    gchar *sdp = nice_agent_generate_local_candidate_sdp(a, i->data);
    const char *line = g_str_has_prefix(sdp, "a=candidate:") ? sdp + strlen("a=candidate:") : sdp;
    printf("cand %s\n", line);
    g_free(sdp);
  }
  /* The caller owns both the list and the candidates in it, so both are freed here. */
  g_slist_free_full(cands, (GDestroyNotify)nice_candidate_free);
  printf("gathered\n");
  /* Standard output to a pipe is buffered in full, so without the flush the test would wait for
     lines still held here. */
  fflush(stdout);
}

static void on_state_changed(NiceAgent *a, guint id, guint component, guint state, gpointer data) {
  (void)a;
  (void)id;
  (void)data;
  /* A component can enter the ready state more than once; pinged keeps it to one "ready" line and
     one timer. */
  if (state == NICE_COMPONENT_STATE_READY && !pinged) {
    pinged = TRUE;
    printf("ready\n");
    fflush(stdout);
    ready_component = component;
    send_ping(NULL);
    g_timeout_add(250, send_ping, NULL);
  } else if (state == NICE_COMPONENT_STATE_FAILED) {
    printf("failed\n");
    fflush(stdout);
  }
}

static void on_recv(NiceAgent *a, guint id, guint component, guint len, gchar *buf, gpointer data) {
  (void)data;
  /* The returned ping must not be sent on, or it would bounce between the peers without end.
     Several pings may be out before the first echo arrives, so later copies are dropped without a
     second "nice-echo-ok". */
  if (len == strlen("ping-from-nice") && memcmp(buf, "ping-from-nice", len) == 0) {
    if (!echoed) {
      echoed = TRUE;
      printf("nice-echo-ok\n");
      fflush(stdout);
    }
    return;
  }
  nice_agent_send(a, id, component, len, buf);
}

static gboolean on_stdin(GIOChannel *ch, GIOCondition cond, gpointer data) {
  (void)cond;
  GMainLoop *loop = data;
  gchar *line = NULL;
  gsize term = 0;
  GIOStatus st = g_io_channel_read_line(ch, &line, NULL, &term, NULL);
  /* End of input and read errors both stop the program; returning FALSE also removes the watch. */
  if (st != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(loop);
    return FALSE;
  }
  /* term is the index of the line ending, so "go\n" has term 2 and becomes "go", which the exact
     comparison below needs. */
  line[term] = '\0';
  if (g_str_has_prefix(line, "cred ")) {
    gchar **parts = g_strsplit(line + 5, " ", 2);
    remote_ufrag = g_strdup(parts[0]);
    remote_pwd = g_strdup(parts[1]);
    g_strfreev(parts);
  } else if (g_str_has_prefix(line, "cand ")) {
    gchar *sdp = g_strconcat("a=candidate:", line + 5, NULL);
    NiceCandidate *c = nice_agent_parse_remote_candidate_sdp(agent, stream_id, sdp);
    /* Candidates that fail to parse are skipped; the others wait in the list until "go". */
    if (c) remote_candidates = g_slist_append(remote_candidates, c);
    g_free(sdp);
  } else if (strcmp(line, "go") == 0) {
    nice_agent_set_remote_credentials(agent, stream_id, remote_ufrag, remote_pwd);
    if (remote_candidates) nice_agent_set_remote_candidates(agent, stream_id, 1, remote_candidates);
  }
  g_free(line);
  return TRUE;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: nice_peer controlling|controlled\n");
    return 2;
  }
  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  agent = nice_agent_new_full(g_main_loop_get_context(loop), NICE_COMPATIBILITY_RFC5245,
                              NICE_AGENT_OPTION_REGULAR_NOMINATION);
  /* With TCP and UPnP off, gathering stays with plain UDP. Any argument other than "controlling"
     selects the controlled role. */
  g_object_set(agent, "controlling-mode", strcmp(argv[1], "controlling") == 0, "ice-tcp", FALSE, "upnp", FALSE,
               NULL);
  g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(on_gathering_done), NULL);
  g_signal_connect(agent, "component-state-changed", G_CALLBACK(on_state_changed), NULL);
  stream_id = nice_agent_add_stream(agent, 1);
  /* Attached before gathering starts, since libnice reads the component's sockets through this
     main context. */
  nice_agent_attach_recv(agent, stream_id, 1, g_main_loop_get_context(loop), on_recv, NULL);
  nice_agent_gather_candidates(agent, stream_id);
  GIOChannel *in = g_io_channel_unix_new(0);
  g_io_add_watch(in, G_IO_IN | G_IO_HUP, on_stdin, loop);
  g_main_loop_run(loop);
  g_io_channel_unref(in);
  g_object_unref(agent);
  g_main_loop_unref(loop);
  return 0;
}
