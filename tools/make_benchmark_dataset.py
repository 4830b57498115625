#!/usr/bin/env python3
"""Writes benchmark_dataset/mini_test_set.jsonl, the built-in benchmark data set.

The dialogue below was written for Kestrova: six short scenes of everyday film and series
dialogue in English, each line with a Traditional Chinese translation. One hundred of
its lines become cases: 36 without context lines, 26 with one, 24 with two and 14 with
three, the context being the lines just before in the same scene. The selection is fixed
(a seeded shuffle), so running this again writes the same bytes.

Usage: make_benchmark_dataset.py OUTPUT"""

import json
import random
import sys

SOURCE = "kestrova-dialogue (written for Kestrova)"
ID_PREFIX = "kestrova-dialogue_en-zh_hant"

SCENES = [
    # A coffee shop.
    [
        ("Sorry I'm late. The traffic was terrible.", "抱歉我遲到了，路上塞車塞得很嚴重。"),
        ("Don't worry about it. I just got here myself.", "別擔心，我也才剛到。"),
        ("What are you having?", "你要點什麼？"),
        ("Just a black coffee, thanks.", "一杯黑咖啡就好，謝謝。"),
        ("You look tired. Long night?", "你看起來很累。昨晚熬夜了？"),
        ("The baby didn't sleep at all.", "寶寶整晚都沒睡。"),
        ("I remember those days. It gets better, I promise.", "我還記得那段日子。會好轉的，我保證。"),
        ("So, what did you want to talk about?", "所以，你想跟我談什麼？"),
        ("I got a job offer in Taipei.", "我拿到台北的一個工作機會。"),
        ("That's amazing! Are you going to take it?", "太棒了！你會接受嗎？"),
        ("I don't know yet. It means moving away from everyone.", "我還不知道。那代表我得離開大家。"),
        ("You should do what makes you happy.", "你應該做讓自己開心的事。"),
        ("Easy for you to say.", "說得倒容易。"),
        ("I'm serious. You've wanted this for years.", "我是認真的。你想要這個已經好幾年了。"),
        ("What if I fail?", "如果我失敗了怎麼辦？"),
        ("Then you come home, and we'll still be here.", "那你就回家，我們都還會在這裡。"),
        ("When do they need an answer?", "他們什麼時候需要答覆？"),
        ("By Friday.", "星期五之前。"),
        ("Then you have three days to think it over.", "那你還有三天可以好好考慮。"),
        ("Thanks for listening. I needed this.", "謝謝你聽我說，我真的很需要。"),
        ("Anytime. Now drink your coffee before it gets cold.", "隨時都可以。好了，趁咖啡還沒涼快喝吧。"),
        ("Yes, ma'am.", "是，遵命。"),
    ],
    # An interrogation room.
    [
        ("Where were you on the night of the fire?", "火災那天晚上你在哪裡？"),
        ("I was at home, watching TV.", "我在家看電視。"),
        ("Alone?", "一個人？"),
        ("My wife was asleep upstairs.", "我太太在樓上睡覺。"),
        ("So nobody can confirm that.", "所以沒有人能證實。"),
        ("I didn't do anything wrong.", "我沒有做錯任何事。"),
        ("Then you won't mind answering a few more questions.", "那你應該不介意再回答幾個問題。"),
        ("Do I need a lawyer?", "我需要律師嗎？"),
        ("That's up to you.", "那由你決定。"),
        ("We found your car near the warehouse.", "我們在倉庫附近發現了你的車。"),
        ("That's impossible. My car was in the garage.", "不可能。我的車停在車庫裡。"),
        ("A witness saw someone drive it away at midnight.", "有目擊者看到有人在午夜把車開走。"),
        ("Then someone stole it.", "那一定是有人偷了它。"),
        ("And brought it back before morning?", "然後在早上之前又開了回來？"),
        ("I know how it sounds.", "我知道這聽起來很可疑。"),
        ("Help me understand, then.", "那就幫我理解一下。"),
        ("My brother has a spare key.", "我弟弟有一把備用鑰匙。"),
        ("Where is your brother now?", "你弟弟現在在哪裡？"),
        ("I haven't seen him in weeks.", "我已經好幾個星期沒見到他了。"),
        ("Give me his address.", "把他的地址給我。"),
        ("Please don't hurt him. He's not a bad person.", "拜託別傷害他，他不是壞人。"),
        ("Nobody is going to get hurt.", "沒有人會受傷的。"),
        ("We just want to talk to him.", "我們只是想跟他談談。"),
        ("You can go for now, but don't leave town.", "你現在可以走了，但不要離開這座城市。"),
    ],
    # A family dinner.
    [
        ("Dinner's ready! Everyone wash your hands.", "晚餐好了！大家去洗手。"),
        ("Mom, can Amy stay for dinner?", "媽，艾美可以留下來吃晚餐嗎？"),
        ("Of course. There's plenty of food.", "當然可以，飯菜很多。"),
        ("Thank you, Mrs. Lin. It smells wonderful.", "謝謝林太太，聞起來好香。"),
        ("Dad, pass the rice, please.", "爸，請把飯遞給我。"),
        ("How was school today?", "今天在學校怎麼樣？"),
        ("We had a math test. I think I did okay.", "我們考了數學，我覺得考得還可以。"),
        ("Just okay?", "只是還可以？"),
        ("Fine, I probably got an A.", "好啦，我大概拿了A。"),
        ("That's my girl.", "真不愧是我女兒。"),
        ("Don't talk with your mouth full.", "嘴裡有東西不要說話。"),
        ("Sorry.", "對不起。"),
        ("Grandma called. She's coming next weekend.", "奶奶打電話來了，她下週末會過來。"),
        ("Is she staying in my room again?", "她又要住我的房間嗎？"),
        ("Only for two nights.", "只住兩個晚上。"),
        ("Fine, but I'm taking my computer with me.", "好吧，但我要把電腦帶走。"),
        ("Who wants more soup?", "誰還要湯？"),
        ("Me, please.", "我要，麻煩了。"),
        ("This is the best soup I've ever had.", "這是我喝過最好喝的湯。"),
        ("You're too kind. I'll give you the recipe.", "你太客氣了，我把食譜給你。"),
        ("Can we have dessert now?", "我們現在可以吃甜點了嗎？"),
        ("After you finish your vegetables.", "等你把青菜吃完再說。"),
        ("That's not fair.", "這不公平。"),
        ("Life isn't fair, sweetheart.", "人生本來就不公平，寶貝。"),
    ],
    # A hospital room.
    [
        ("Is he going to be okay?", "他會沒事嗎？"),
        ("The surgery went well. He's resting now.", "手術很順利，他現在正在休息。"),
        ("Can I see him?", "我可以去看他嗎？"),
        ("Only for a few minutes. He needs to sleep.", "只能幾分鐘，他需要睡覺。"),
        ("Hey, you scared me half to death.", "嘿，你差點把我嚇死了。"),
        ("Sorry. I didn't see the truck coming.", "抱歉，我沒看到那輛卡車開過來。"),
        ("Does it hurt?", "會痛嗎？"),
        ("Only when I breathe.", "只有呼吸的時候會痛。"),
        ("That's not funny.", "這一點也不好笑。"),
        ("Did you call my parents?", "你打給我爸媽了嗎？"),
        ("They're on the first flight back.", "他們搭最早的班機回來。"),
        ("I told them not to worry.", "我叫他們別擔心。"),
        ("Of course they're worried. You're their son.", "他們當然會擔心，你是他們的兒子。"),
        ("Can you bring me my phone?", "你可以把我的手機拿給我嗎？"),
        ("The doctor said no screens.", "醫生說不能看螢幕。"),
        ("Then read me something.", "那唸點東西給我聽。"),
        ("What do you want to hear?", "你想聽什麼？"),
        ("Anything. Just stay a little longer.", "什麼都好，再多待一會兒就好。"),
        ("I'm not going anywhere.", "我哪裡也不去。"),
        ("Visiting hours are over.", "探病時間結束了。"),
        ("I'll be back first thing tomorrow.", "我明天一早就回來。"),
        ("Bring coffee. The coffee here is awful.", "帶杯咖啡來，這裡的咖啡好難喝。"),
    ],
    # A road trip.
    [
        ("Are we there yet?", "我們到了沒？"),
        ("You asked me that five minutes ago.", "你五分鐘前才問過。"),
        ("And we weren't there five minutes ago either.", "五分鐘前我們也還沒到啊。"),
        ("We need gas. There's a station up ahead.", "我們需要加油，前面有一間加油站。"),
        ("Can we get snacks?", "我們可以買零食嗎？"),
        ("Only if you stop complaining.", "只要你不再抱怨就可以。"),
        ("Deal.", "一言為定。"),
        ("I think we took a wrong turn.", "我想我們轉錯彎了。"),
        ("The map says we should be by the lake.", "地圖上說我們應該在湖邊。"),
        ("Does that look like a lake to you?", "你覺得那看起來像湖嗎？"),
        ("It looks like a cornfield.", "看起來像玉米田。"),
        ("Let me see the phone.", "手機給我看一下。"),
        ("There's no signal out here.", "這裡沒有訊號。"),
        ("Great. Just great.", "好極了，真是好極了。"),
        ("We could ask that farmer for directions.", "我們可以問那個農夫怎麼走。"),
        ("You do it. I'm not good with strangers.", "你去問，我不擅長跟陌生人說話。"),
        ("Excuse me, sir. Which way to the lake?", "不好意思，先生，請問湖要往哪邊走？"),
        ("Turn around and take the first road on the left.", "掉頭，然後在第一條路左轉。"),
        ("Thank you so much!", "太謝謝您了！"),
        ("See? That wasn't so hard.", "你看？也沒那麼難嘛。"),
        ("I'm driving the rest of the way.", "剩下的路我來開。"),
        ("Fine by me. Wake me up when we get there.", "我沒意見，到了再叫醒我。"),
    ],
    # An office on deadline.
    [
        ("The client wants the report by noon.", "客戶要我們中午前交報告。"),
        ("Noon today? That's impossible.", "今天中午？不可能。"),
        ("I told them that, but they didn't listen.", "我跟他們說了，但他們不聽。"),
        ("How much is left to do?", "還剩多少要做？"),
        ("The charts and the summary.", "圖表和摘要。"),
        ("I'll take the charts. You write the summary.", "我負責圖表，你寫摘要。"),
        ("Can you send me last month's numbers?", "你可以把上個月的數字寄給我嗎？"),
        ("Check your email. I just sent them.", "看一下你的信箱，我剛寄出去了。"),
        ("The printer is jammed again.", "印表機又卡紙了。"),
        ("Of course it is.", "果然又卡了。"),
        ("Just save it as a file. We'll send it digitally.", "存成檔案就好，我們用電子檔寄出去。"),
        ("It's eleven fifty. We're cutting it close.", "現在十一點五十分，我們時間很趕。"),
        ("Done! Sending it now.", "完成了！現在就寄出去。"),
        ("They replied. They love it.", "他們回信了，他們很喜歡。"),
        ("Lunch is on me.", "午餐我請。"),
        ("I'll hold you to that.", "我會記住你說的話。"),
    ],
]

CONTEXT_COUNTS = [0] * 36 + [1] * 26 + [2] * 24 + [3] * 14


def main():
    lines = []  # (line number, scene index, position in scene, English, Chinese)
    number = 0
    for scene, dialogue in enumerate(SCENES):
        for position, (english, chinese) in enumerate(dialogue):
            number += 1
            lines.append((number, scene, position, english, chinese))
    random_source = random.Random(20261215)
    counts = CONTEXT_COUNTS[:]
    random_source.shuffle(counts)
    # Cases with more context need lines further into a scene: give them out first.
    order = sorted(range(len(counts)), key=lambda i: -counts[i])
    candidates = lines[:]
    random_source.shuffle(candidates)
    chosen = {}
    for index in order:
        need = counts[index]
        for k, line in enumerate(candidates):
            if line[2] >= need:
                chosen[line[0]] = need
                candidates.pop(k)
                break
        else:
            raise SystemExit("not enough lines for the context counts")
    by_number = {line[0]: line for line in lines}
    out = []
    for number in sorted(chosen):
        _, scene, position, english, chinese = by_number[number]
        ctx = chosen[number]
        context = [SCENES[scene][p][0] for p in range(position - ctx, position)]
        prompt = "CTX:\n" + "\n".join(context) + "\n\nCUR:\n" + english
        case = {
            "id": f"{ID_PREFIX}_{number:08d}_ctx{ctx}",
            "messages": [
                {"role": "user", "content": prompt},
                {"role": "assistant", "content": chinese},
            ],
            "meta": {
                "source": SOURCE,
                "split": "train",
                "ctx_size": ctx,
                "s2t_diff_ratio": 0.0,
                "line_no": number,
            },
        }
        out.append(json.dumps(case, ensure_ascii=False))
    with open(sys.argv[1], "w", encoding="utf-8", newline="\n") as f:
        for line in out:
            f.write(line + "\n")


if __name__ == "__main__":
    main()
