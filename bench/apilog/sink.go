// A call-log collector for the benchmark: it takes each batch and answers with the reply
// envelope at once, counting records without decoding them, so that what is measured is the
// service's own cost. GET /sim/hang?on=1 makes it hold every post until the client gives up
// (on=0 ends that); GET /sim/submit tells the counts as the simulator's collector does.
//
//	go run sink.go PORT    (0 picks a free port; prints "ready on 127.0.0.1:<port>")
package main

import (
	"bytes"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"sync"
	"sync/atomic"
	"time"
)

func main() {
	var batches, records int64
	var hang atomic.Bool
	// Bodies are read into reused buffers: the sink shares the cores with what it measures.
	buffers := sync.Pool{New: func() any { return new(bytes.Buffer) }}
	http.HandleFunc("/api/submit", func(w http.ResponseWriter, r *http.Request) {
		if hang.Load() {
			select {
			case <-r.Context().Done():
			case <-time.After(time.Minute):
			}
			return
		}
		body := buffers.Get().(*bytes.Buffer)
		defer buffers.Put(body)
		body.Reset()
		if _, err := body.ReadFrom(r.Body); err != nil {
			http.Error(w, err.Error(), http.StatusBadRequest)
			return
		}
		atomic.AddInt64(&batches, 1)
		atomic.AddInt64(&records, int64(bytes.Count(body.Bytes(), []byte(`{"traceparent":`))))
		w.Header().Set("Content-Type", "application/json")
		io.WriteString(w, `{"code":200}`)
	})
	http.HandleFunc("/sim/submit", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "application/json")
		fmt.Fprintf(w, `{"code":200,"data":{"batches":%d,"records":%d}}`,
			atomic.LoadInt64(&batches), atomic.LoadInt64(&records))
	})
	http.HandleFunc("/sim/hang", func(w http.ResponseWriter, r *http.Request) {
		hang.Store(r.URL.Query().Get("on") == "1")
		io.WriteString(w, `{"code":200}`)
	})
	port := "0"
	if len(os.Args) > 1 {
		port = os.Args[1]
	}
	ln, err := net.Listen("tcp", "127.0.0.1:"+port)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Printf("ready on %s\n", ln.Addr())
	if err := http.Serve(ln, nil); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
