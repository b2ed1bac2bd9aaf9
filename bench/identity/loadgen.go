// The load of the identity benchmark: makes users through the service's local endpoints
// (their one-time-password keys read back from the QR images with zbarimg), then probes
// /api/version at a fixed rate, alone and beside logins at a fixed rate in turns, and prints
// the latency figures. Standard library only; never part of the product.
//
//	loadgen -url http://127.0.0.1:PORT [-users 120] [-rate 8] [-probe 200] [-duration 20s] [-rounds 4]
//
// The last line is "token <t>": a token for the throughput run.
package main

import (
	"crypto/hmac"
	"crypto/sha1"
	"encoding/base32"
	"encoding/binary"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net/http"
	"net/url"
	"os"
	"os/exec"
	"path/filepath"
	"regexp"
	"sort"
	"strings"
	"sync"
	"time"
)

type user struct {
	login, password, secret string
	last                    int64 // the last step whose code was used
}

var client = &http.Client{
	Timeout:   60 * time.Second,
	Transport: &http.Transport{MaxIdleConnsPerHost: 256, MaxIdleConns: 256},
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "loadgen: "+format+"\n", args...)
	os.Exit(1)
}

func totp(secret string, step int64) string {
	key, err := base32.StdEncoding.WithPadding(base32.NoPadding).DecodeString(secret)
	if err != nil {
		fail("secret %q: %v", secret, err)
	}
	var msg [8]byte
	binary.BigEndian.PutUint64(msg[:], uint64(step))
	m := hmac.New(sha1.New, key)
	m.Write(msg[:])
	sum := m.Sum(nil)
	off := sum[len(sum)-1] & 0x0f
	bin := binary.BigEndian.Uint32(sum[off:off+4]) & 0x7fffffff
	return fmt.Sprintf("%06d", bin%1000000)
}

type envelope struct {
	Code int             `json:"code"`
	Mesg string          `json:"mesg"`
	Data json.RawMessage `json:"data"`
}

func getJSON(u string, into *envelope) error {
	resp, err := client.Get(u)
	if err != nil {
		return err
	}
	defer resp.Body.Close()
	return json.NewDecoder(resp.Body).Decode(into)
}

var secretRe = regexp.MustCompile(`[?&]secret=([A-Z2-7]+)`)

func makeUser(base, dir string, i int) *user {
	login := fmt.Sprintf("139%08d", i)
	var e envelope
	if err := getJSON(base+"/api/init?login="+login, &e); err != nil || e.Code != 200 {
		fail("init %s: %v %d %s", login, err, e.Code, e.Mesg)
	}
	var d struct{ Password string }
	json.Unmarshal(e.Data, &d)
	resp, err := client.Get(base + "/api/otp?size=200&login=" + login)
	if err != nil {
		fail("otp %s: %v", login, err)
	}
	png, _ := io.ReadAll(resp.Body)
	resp.Body.Close()
	file := filepath.Join(dir, login+".png")
	os.WriteFile(file, png, 0o600)
	out, err := exec.Command("zbarimg", "--nodbus", "-q", "--raw", file).Output()
	os.Remove(file)
	m := secretRe.FindStringSubmatch(string(out))
	if err != nil || m == nil {
		fail("QR of %s unreadable: %v", login, err)
	}
	return &user{login: login, password: d.Password, secret: m[1], last: -1}
}

type pool struct {
	mu    sync.Mutex
	users []*user
	next  int
}

// A user with an unused code of the current or the next step, and that code.
func (p *pool) take() (*user, string) {
	p.mu.Lock()
	defer p.mu.Unlock()
	cur := time.Now().Unix() / 30
	for n := 0; n < len(p.users); n++ {
		u := p.users[p.next]
		p.next = (p.next + 1) % len(p.users)
		step := cur
		if u.last >= step {
			step = u.last + 1
		}
		if step <= cur+1 {
			u.last = step
			return u, totp(u.secret, step)
		}
	}
	return nil, ""
}

func login(base string, u *user, code string) (envelope, error) {
	var e envelope
	form := url.Values{"user": {u.login}, "pass": {u.password}, "otp": {code}}
	resp, err := client.PostForm(base+"/api/login", form)
	if err != nil {
		return e, err
	}
	defer resp.Body.Close()
	return e, json.NewDecoder(resp.Body).Decode(&e)
}

type figures struct {
	mu  sync.Mutex
	lat []time.Duration
	bad int
}

func (f *figures) add(d time.Duration, ok bool) {
	f.mu.Lock()
	defer f.mu.Unlock()
	if ok {
		f.lat = append(f.lat, d)
	} else {
		f.bad++
	}
}

func (f *figures) String() string {
	f.mu.Lock()
	defer f.mu.Unlock()
	if len(f.lat) == 0 {
		return fmt.Sprintf("no answers, %d failed", f.bad)
	}
	sort.Slice(f.lat, func(i, j int) bool { return f.lat[i] < f.lat[j] })
	q := func(p float64) string {
		return fmt.Sprintf("%.2f ms", float64(f.lat[int(p*float64(len(f.lat)-1))].Microseconds())/1000)
	}
	return fmt.Sprintf("n %d, p50 %s, p99 %s, max %s, failed %d", len(f.lat), q(0.5), q(0.99), q(1), f.bad)
}

// Calls fn `rate` times a second for `d`, each call on its own goroutine.
func every(rate float64, d time.Duration, fn func()) *sync.WaitGroup {
	var wg sync.WaitGroup
	wg.Add(1)
	go func() {
		defer wg.Done()
		tick := time.NewTicker(time.Duration(float64(time.Second) / rate))
		defer tick.Stop()
		end := time.Now().Add(d)
		for now := range tick.C {
			if now.After(end) {
				return
			}
			wg.Add(1)
			go func() { defer wg.Done(); fn() }()
		}
	}()
	return &wg
}

func probe(base string, f *figures) func() {
	return func() {
		t0 := time.Now()
		resp, err := client.Get(base + "/api/version")
		if err != nil {
			f.add(0, false)
			return
		}
		_, err = io.Copy(io.Discard, resp.Body)
		resp.Body.Close()
		f.add(time.Since(t0), err == nil && resp.StatusCode == 200)
	}
}

func main() {
	base := flag.String("url", "", "the service")
	users := flag.Int("users", 120, "users to log in in turn")
	rate := flag.Float64("rate", 8, "logins a second")
	probeRate := flag.Float64("probe", 200, "/api/version probes a second")
	duration := flag.Duration("duration", 20*time.Second, "probing time alone, and beside logins")
	rounds := flag.Int("rounds", 4, "turns of probing alone and beside logins")
	flag.Parse()
	if *base == "" {
		fail("-url missing")
	}
	dir, err := os.MkdirTemp("", "loadgen")
	if err != nil {
		fail("%v", err)
	}
	defer os.RemoveAll(dir)

	t0 := time.Now()
	p := &pool{users: make([]*user, *users)}
	var wg sync.WaitGroup
	jobs := make(chan int)
	for w := 0; w < 4; w++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for i := range jobs {
				p.users[i] = makeUser(*base, dir, i)
			}
		}()
	}
	for i := 0; i < *users; i++ {
		jobs <- i
	}
	close(jobs)
	wg.Wait()
	fmt.Printf("users: %d made and enrolled in %.1f s\n", *users, time.Since(t0).Seconds())

	// Alone and beside logins in turns, so that both see the same load from elsewhere.
	alone, beside, logins := &figures{}, &figures{}, &figures{}
	refusals := map[string]int{}
	var rmu sync.Mutex
	slice := *duration / time.Duration(*rounds)
	for r := 0; r < *rounds; r++ {
		every(*probeRate, slice, probe(*base, alone)).Wait()
		lw := every(*rate, slice, func() {
			u, code := p.take()
			if u == nil {
				logins.add(0, false)
				return
			}
			t := time.Now()
			e, err := login(*base, u, code)
			ok := err == nil && e.Code == 200
			logins.add(time.Since(t), ok)
			if !ok {
				rmu.Lock()
				refusals[fmt.Sprintf("%d %s %v", e.Code, e.Mesg, err)]++
				rmu.Unlock()
			}
		})
		every(*probeRate, slice, probe(*base, beside)).Wait()
		lw.Wait() // the last logins end before the next quiet turn
	}
	fmt.Printf("version alone (%.0f/s): %s\n", *probeRate, alone)
	fmt.Printf("version beside %.0f logins/s: %s\n", *rate, beside)
	fmt.Printf("logins: %s\n", logins)
	for why, n := range refusals {
		fmt.Printf("  refused %dx: %s\n", n, strings.TrimSpace(why))
	}

	// A fresh code for the throughput run's token.
	u, code := p.take()
	if u == nil {
		time.Sleep(30 * time.Second)
		u, code = p.take()
	}
	e, err := login(*base, u, code)
	var d struct{ Token string }
	json.Unmarshal(e.Data, &d)
	if err != nil || d.Token == "" {
		fail("login for the token: %v %d %s", err, e.Code, e.Mesg)
	}
	fmt.Printf("token %s\n", d.Token)
}
