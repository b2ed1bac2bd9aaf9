// A baseline for the framework's load figures: Go's net/http answering the same
// version-like endpoint with the same bytes, the envelope encoded per request as a
// framework in Go would. Standard library only; never part of the product.
//
//	reference PORT
//
// Listens on 127.0.0.1:PORT (0 picks a free port), prints one line when ready and serves
// until SIGINT or SIGTERM.
package main

import (
	"context"
	"encoding/json"
	"fmt"
	"net"
	"net/http"
	"os"
	"os/signal"
	"strconv"
	"syscall"
	"time"
)

func version(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodGet && r.Method != http.MethodHead {
		http.Error(w, "Method Not Allowed", http.StatusMethodNotAllowed)
		return
	}
	// Maps encode with their keys in byte order, as the envelope wants.
	reply := map[string]interface{}{
		"code":    200,
		"data":    map[string]interface{}{"core": "V1.abc", "gui": ""},
		"service": "tazrin",
		"version": "V1.abc",
	}
	h := w.Header()
	h.Set("Content-Language", "en")
	h.Set("Content-Type", "application/json")
	h.Set("X-Content-Type-Options", "nosniff")
	enc := json.NewEncoder(w)
	enc.SetEscapeHTML(true)
	enc.SetIndent("", "    ")
	if err := enc.Encode(reply); err != nil {
		fmt.Fprintln(os.Stderr, "reference:", err)
	}
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: reference PORT")
		os.Exit(2)
	}
	port, err := strconv.ParseUint(os.Args[1], 10, 16)
	if err != nil {
		fmt.Fprintln(os.Stderr, "usage: reference PORT")
		os.Exit(2)
	}
	ln, err := net.Listen("tcp", net.JoinHostPort("127.0.0.1", strconv.FormatUint(port, 10)))
	if err != nil {
		fmt.Fprintln(os.Stderr, "reference:", err)
		os.Exit(1)
	}
	mux := http.NewServeMux()
	mux.HandleFunc("/api/version", version)
	srv := &http.Server{Handler: mux, ReadTimeout: 60 * time.Second, WriteTimeout: 300 * time.Second}

	ctx, stop := signal.NotifyContext(context.Background(), os.Interrupt, syscall.SIGTERM)
	defer stop()
	done := make(chan struct{})
	go func() {
		<-ctx.Done()
		shutdown, cancel := context.WithTimeout(context.Background(), 5*time.Second)
		defer cancel()
		srv.Shutdown(shutdown)
		close(done)
	}()

	fmt.Printf("reference: ready on %s\n", ln.Addr())
	if err := srv.Serve(ln); err != http.ErrServerClosed {
		fmt.Fprintln(os.Stderr, "reference:", err)
		os.Exit(1)
	}
	<-done
	fmt.Println("reference: stopped")
}
